// The in-memory zRT2 link of the engine tests (see zrt2_link_support.h).
#include "zrt2_link_support.h"

#include <sys/socket.h>

#include "net/ZRT2Engine.h"

namespace zrt2test {

namespace {

// Each context's `userdata` points to its Endpoint (set in `setup`). This is how every callback
// finds its side and, through it, the shared link.
Endpoint* endpoint_of(ZrtCallbackArgs* a) {
  return static_cast<Endpoint*>(static_cast<ZRT2Context*>(a->context)->userdata);
}

// Time is the link's simulated clock, not real time. Milliseconds are truncated microseconds:
// `now_us` 1000999 gives 1000.
uint64_t cb_us(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us; }
uint64_t cb_ms(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us / 1000; }
// Both contexts and the wire draw from the same seeded generator, so the order of calls fixes
// every outcome of a run.
uint64_t cb_random(ZrtCallbackArgs* a) { return endpoint_of(a)->link->rng(); }

// The engine's datagram goes straight onto the simulated wire, together with the time the engine
// wants it to leave.
uint64_t cb_send(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->link->transmit(*e, a->buf, static_cast<size_t>(a->length), a->flags, a->send_time);
  return 0;
}

// A later accept overwrites `socket`, so the endpoint holds only the newest accepted connection.
uint64_t cb_accept(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->socket = static_cast<ZRT2Socket*>(a->socket);
  e->accepts++;
  // This socket layer stands for an owner that has authenticated its peer:
  // the connection has the full receive buffer.
  zrt2_open_receive_buffer(e->socket);
  return 0;
}

uint64_t cb_read(ZrtCallbackArgs* a) {
  endpoint_of(a)->received.append(reinterpret_cast<const char*>(a->buf), static_cast<size_t>(a->length));
  return 0;
}

// Writable triggers `pump`, so queued `to_send` data flows as soon as the engine can take it. On
// destruction, `socket` is cleared only if it is the socket being destroyed, so a newer connection
// stays in place.
uint64_t cb_state(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->states.push_back(a->state);
  if (a->state == kZrtStateWritable) e->pump();
  if (a->state == kZrtStateDestroying && e->socket == a->socket) e->socket = nullptr;
  return 0;
}

uint64_t cb_error(ZrtCallbackArgs* a) {
  endpoint_of(a)->errors.push_back(a->error_code);
  return 0;
}

uint64_t cb_log(ZrtCallbackArgs* a) {
  endpoint_of(a)->log.emplace_back(reinterpret_cast<const char*>(a->buf), static_cast<size_t>(a->length));
  return 0;
}

void setup(Endpoint& e, Link* link, uint32_t ip, uint16_t port) {
  e.link = link;
  e.ctx = zrt2_create_context();
  e.ctx->userdata = &e;
  e.addr = zrtwire::v4_addr(ip, port);
  zrt2_set_callback(e.ctx, kZrtGetMicroseconds, cb_us);
  zrt2_set_callback(e.ctx, kZrtGetMilliseconds, cb_ms);
  zrt2_set_callback(e.ctx, kZrtGetRandom, cb_random);
  zrt2_set_callback(e.ctx, kZrtSendTo, cb_send);
  zrt2_set_callback(e.ctx, kZrtOnAccept, cb_accept);
  zrt2_set_callback(e.ctx, kZrtOnRead, cb_read);
  zrt2_set_callback(e.ctx, kZrtOnStateChange, cb_state);
  zrt2_set_callback(e.ctx, kZrtOnError, cb_error);
  zrt2_set_callback(e.ctx, kZrtLog, cb_log);
}

}  // namespace

bool Endpoint::connected() const {
  return socket && (socket->state == kZrtConnected || socket->state == kZrtConnectedFull);
}

// With no socket, the write reports 0 and `pump_with` stops, leaving `to_send` for a later pump.
void Endpoint::pump() {
  pump_with([this](const char* bytes, size_t n) -> int64_t { return socket ? zrt2_write(socket, bytes, n) : 0; });
}

bool Endpoint::logged(const std::string& part) const {
  for (const std::string& line : log)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

Link::Link(const LinkOptions& o) : Wire(o) {
  setup(a, this, 0x0A000001, 1000);
  setup(b, this, 0x0A000002, 2000);
}

Link::~Link() {
  zrt2_destroy_context(a.ctx);
  zrt2_destroy_context(b.ctx);
}

// Only side a opens connections. Side b gets its socket through the accept callback when a's
// datagrams arrive.
ZRT2Socket* Link::connect() {
  a.socket = zrt2_create_socket(a.ctx);
  sockaddr_storage ss;
  uint32_t len = b.addr.to_sockaddr(&ss);
  zrt2_connect(a.socket, reinterpret_cast<sockaddr*>(&ss), len);
  return a.socket;
}

// Each wait allows up to 10000 simulated milliseconds.
bool Link::connect_both() {
  connect();
  if (!run_until([&] { return a.connected(); }, 10000)) return false;
  // The accepting side is connected by the first data.
  zrt2_write(a.socket, "!", 1);
  // `b.received` is cleared even on failure, so a test's checks of received data start from empty.
  bool ok = run_until([&] { return b.connected() && b.received == "!"; }, 10000);
  b.received.clear();
  return ok;
}

// Datagrams from a go to side 1 and datagrams from b to side 0, matching the mapping in `step`.
void Link::transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t send_time) {
  if (from.keep_sent) from.sent.emplace_back(bytes, bytes + length);
  // Each datagram leaves at its send time, as the paced thread sends it.
  carry(&from == &a ? 1 : 0, bytes, length, flags, send_time);
}

// The datagram appears to come from the other side's address, so the engine matches it to the
// connection with that peer.
int Link::inject(Endpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_storage ss;
  uint32_t len = other(to).addr.to_sockaddr(&ss);
  return zrt2_process_udp(to.ctx, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&ss), len);
}

// Arrivals come first, then timers, then writes, so timeouts and writes see the datagrams of this
// millisecond.
void Link::step() {
  tick([&](int to, const std::vector<uint8_t>& bytes) { inject(to == 0 ? a : b, bytes); });
  zrt2_check_timeouts(a.ctx);
  zrt2_check_timeouts(b.ctx);
  a.pump();
  b.pump();
}

}  // namespace zrt2test
