// The in-memory zRT link of the engine tests (see zrt_link_support.h).
#include "zrt_link_support.h"

#include <sys/socket.h>

#include "net/ZRTEngine.h"

namespace zrttest {

namespace {

// The context's `userdata` points to the Endpoint that `setup` created it for.
Endpoint* endpoint_of(ZrtCallbackArgs* a) {
  return static_cast<Endpoint*>(static_cast<ZRTContext*>(a->context)->userdata);
}

uint64_t cb_us(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us; }
uint64_t cb_ms(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us / 1000; }
uint64_t cb_random(ZrtCallbackArgs* a) { return endpoint_of(a)->link->rng(); }

uint64_t cb_send(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  // Unlike the zRT2 link, the engine gives no send time here: each datagram leaves at the current
  // simulated time.
  e->link->transmit(*e, a->buf, static_cast<size_t>(a->length), a->flags);
  return 0;
}

uint64_t cb_accept(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->socket = static_cast<ZRTSocket*>(a->socket);
  e->accepts++;
  // This socket layer stands for an owner that has authenticated its peer:
  // the connection has the full receive buffer.
  zrt_open_receive_buffer(e->socket);
  // The socket's own `userdata` points at the endpoint too, as `connect` does for side a.
  zrt_set_userdata(e->socket, e);
  return 0;
}

uint64_t cb_read(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->received.append(reinterpret_cast<const char*>(a->buf), static_cast<size_t>(a->length));
  // With `hold_reads`, delivered bytes add to `held`, which the read-buffer callback reports to
  // the engine. The engine then sees unconsumed data until `drain`.
  if (e->hold_reads) e->held += static_cast<size_t>(a->length);
  return 0;
}

uint64_t cb_state(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->states.push_back(a->state);
  if (a->state == kZrtStateWritable) e->pump();
  // Any destruction event clears the socket, without checking which socket is being destroyed.
  if (a->state == kZrtStateDestroying) e->socket = nullptr;
  return 0;
}

uint64_t cb_error(ZrtCallbackArgs* a) {
  endpoint_of(a)->errors.push_back(a->error_code);
  return 0;
}

// Reports zero unless `hold_reads` has let bytes accumulate.
uint64_t cb_read_buffer(ZrtCallbackArgs* a) { return endpoint_of(a)->held; }

void setup(Endpoint& e, Link* link, uint32_t ip, uint16_t port) {
  e.link = link;
  e.ctx = zrt_create_context(kZrtApiVersion);
  e.ctx->userdata = &e;
  e.addr = zrtwire::v4_addr(ip, port);
  zrt_set_callback(e.ctx, kZrtGetMicroseconds, cb_us);
  zrt_set_callback(e.ctx, kZrtGetMilliseconds, cb_ms);
  zrt_set_callback(e.ctx, kZrtGetRandom, cb_random);
  zrt_set_callback(e.ctx, kZrtSendTo, cb_send);
  zrt_set_callback(e.ctx, kZrtOnAccept, cb_accept);
  zrt_set_callback(e.ctx, kZrtOnRead, cb_read);
  zrt_set_callback(e.ctx, kZrtOnStateChange, cb_state);
  zrt_set_callback(e.ctx, kZrtOnError, cb_error);
  zrt_set_callback(e.ctx, kZrtGetReadBufferSize, cb_read_buffer);
}

}  // namespace

bool Endpoint::connected() const {
  return socket && (socket->state == kZrtConnected || socket->state == kZrtConnectedFull);
}

void Endpoint::pump() {
  pump_with([this](const char* bytes, size_t n) -> int64_t { return socket ? zrt_write(socket, bytes, n) : 0; });
}

// `held` is reset before the engine is told, so a read-buffer query made during `zrt_read_drained`
// already sees zero. This needs a live socket.
void Endpoint::drain() {
  held = 0;
  zrt_read_drained(socket);
}

Link::Link(const LinkOptions& o) : Wire(o) {
  setup(a, this, 0x0A000001, 1000);
  setup(b, this, 0x0A000002, 2000);
}

Link::~Link() {
  zrt_destroy_context(a.ctx);
  zrt_destroy_context(b.ctx);
}

// The `userdata` is set as the accept callback does on the other side, so both sockets point to
// their endpoints.
ZRTSocket* Link::connect() {
  a.socket = zrt_create_socket(a.ctx);
  zrt_set_userdata(a.socket, &a);
  sockaddr_storage ss;
  uint32_t len = b.addr.to_sockaddr(&ss);
  zrt_connect(a.socket, reinterpret_cast<sockaddr*>(&ss), len);
  return a.socket;
}

void Link::transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint32_t flags) {
  if (from.keep_sent) {
    from.sent.emplace_back(bytes, bytes + length);
    // `sent_ms` grows together with `sent`, so entry i of each describes the same datagram.
    from.sent_ms.push_back(now_ms());
  }
  carry(&from == &a ? 1 : 0, bytes, length, flags, now_us);
}

int Link::inject(Endpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_storage ss;
  uint32_t len = other(to).addr.to_sockaddr(&ss);
  return zrt_process_udp(to.ctx, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&ss), len);
}

// The header is built from the live connection: `connid` is the id it sends with, `ack_nr` is its
// current acknowledgement, and the window is fixed at 0x100000. `seq_nr` is the caller's, so tests
// can forge repeated or out-of-order packets. `from.socket` must be set.
std::vector<uint8_t> Link::packet(Endpoint& from, uint8_t type, uint16_t seq_nr, const std::string& payload) {
  std::vector<uint8_t> b(kZrtHeaderSize);
  ZrtHeader h;
  h.type = type;
  h.connid = static_cast<uint16_t>(from.socket->conn_id_send);
  h.window = 0x100000;
  h.seq_nr = seq_nr;
  h.ack_nr = from.socket->ack_nr;
  zrt_write_header(b.data(), h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

void Link::step() {
  // Each side's datagrams of this millisecond form one batch.
  bool got_a = false, got_b = false;
  tick([&](int to, const std::vector<uint8_t>& bytes) {
    inject(to == 0 ? a : b, bytes);
    (to == 0 ? got_a : got_b) = true;
  });
  // A side's deferred acknowledgements go out only if it received something this step, and only
  // after the whole batch, so one acknowledgement can cover several datagrams.
  if (got_a) zrt_issue_deferred_acks(a.ctx);
  if (got_b) zrt_issue_deferred_acks(b.ctx);
  zrt_check_timeouts(a.ctx);
  zrt_check_timeouts(b.ctx);
  a.pump();
  b.pump();
}

}  // namespace zrttest
