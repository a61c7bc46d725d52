// The in-memory zRT link of the engine tests (see zrt_link_support.h).
#include "zrt_link_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/ZRTEngine.h"

namespace zrttest {

namespace {

Endpoint* endpoint_of(ZrtCallbackArgs* a) {
  return static_cast<Endpoint*>(static_cast<ZRTContext*>(a->context)->userdata);
}

uint64_t cb_us(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us; }
uint64_t cb_ms(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us / 1000; }
uint64_t cb_random(ZrtCallbackArgs* a) { return endpoint_of(a)->link->rng(); }

uint64_t cb_send(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->link->transmit(*e, a->buf, static_cast<size_t>(a->length), a->flags);
  return 0;
}

uint64_t cb_accept(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->socket = static_cast<ZRTSocket*>(a->socket);
  e->accepts++;
  zrt_set_userdata(e->socket, e);
  return 0;
}

uint64_t cb_read(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->received.append(reinterpret_cast<const char*>(a->buf), static_cast<size_t>(a->length));
  if (e->hold_reads) e->held += static_cast<size_t>(a->length);
  return 0;
}

uint64_t cb_state(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->states.push_back(a->state);
  if (a->state == kZrtStateWritable) e->pump();
  if (a->state == kZrtStateDestroying) e->socket = nullptr;
  return 0;
}

uint64_t cb_error(ZrtCallbackArgs* a) {
  endpoint_of(a)->errors.push_back(a->error_code);
  return 0;
}

uint64_t cb_read_buffer(ZrtCallbackArgs* a) { return endpoint_of(a)->held; }

void setup(Endpoint& e, Link* link, uint32_t ip, uint16_t port) {
  e.link = link;
  e.ctx = zrt_create_context(kZrtApiVersion);
  e.ctx->userdata = &e;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(ip);
  in.sin_port = htons(port);
  e.addr = ZRTAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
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
  while (socket && sent_offset < to_send.size()) {
    size_t n = std::min<size_t>(to_send.size() - sent_offset, 65536);
    int64_t k = zrt_write(socket, to_send.data() + sent_offset, n);
    if (k <= 0) return;
    sent_offset += static_cast<size_t>(k);
  }
}

void Endpoint::drain() {
  held = 0;
  zrt_read_drained(socket);
}

Link::Link(const LinkOptions& o) : options(o), rng(o.seed) {
  setup(a, this, 0x0A000001, 1000);
  setup(b, this, 0x0A000002, 2000);
}

Link::~Link() {
  zrt_destroy_context(a.ctx);
  zrt_destroy_context(b.ctx);
}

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
    from.sent_ms.push_back(now_ms());
  }
  std::uniform_real_distribution<double> chance(0, 1);
  if ((length > options.max_datagram && (flags & kZrtDontFragment)) || chance(rng) < options.loss) {
    dropped++;
    return;
  }
  int copies = chance(rng) < options.duplicate ? 2 : 1;
  for (int i = 0; i < copies; i++) {
    uint64_t at = now_us + options.delay_ms * 1000ull;
    if (chance(rng) < options.reorder) at += (rng() % (options.reorder_ms * 1000 + 1));
    queue_.emplace(at, InFlight{&other(from), std::vector<uint8_t>(bytes, bytes + length)});
  }
}

int Link::inject(Endpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_storage ss;
  uint32_t len = other(to).addr.to_sockaddr(&ss);
  return zrt_process_udp(to.ctx, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&ss), len);
}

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
  now_us += 1000;
  // Each side's datagrams of this millisecond form one batch.
  bool got_a = false, got_b = false;
  while (!queue_.empty() && queue_.begin()->first <= now_us) {
    InFlight d = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    inject(*d.to, d.bytes);
    delivered++;
    (d.to == &a ? got_a : got_b) = true;
  }
  if (got_a) zrt_issue_deferred_acks(a.ctx);
  if (got_b) zrt_issue_deferred_acks(b.ctx);
  zrt_check_timeouts(a.ctx);
  zrt_check_timeouts(b.ctx);
  a.pump();
  b.pump();
}

bool Link::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
  for (uint64_t i = 0; i < limit_ms; i++) {
    if (done()) return true;
    step();
  }
  return done();
}

void Link::advance_ms(uint64_t ms) {
  for (uint64_t i = 0; i < ms; i++) step();
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 r(seed);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = r();
    for (size_t k = 0; k < 4 && i + k < n; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

}  // namespace zrttest
