// The in-memory zRT2 link of the engine tests (see zrt2_link_support.h).
#include "zrt2_link_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/ZRT2Engine.h"

namespace zrt2test {

namespace {

Endpoint* endpoint_of(ZrtCallbackArgs* a) {
  return static_cast<Endpoint*>(static_cast<ZRT2Context*>(a->context)->userdata);
}

uint64_t cb_us(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us; }
uint64_t cb_ms(ZrtCallbackArgs* a) { return endpoint_of(a)->link->now_us / 1000; }
uint64_t cb_random(ZrtCallbackArgs* a) { return endpoint_of(a)->link->rng(); }

uint64_t cb_send(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->link->transmit(*e, a->buf, static_cast<size_t>(a->length), a->send_time);
  return 0;
}

uint64_t cb_accept(ZrtCallbackArgs* a) {
  Endpoint* e = endpoint_of(a);
  e->socket = static_cast<ZRT2Socket*>(a->socket);
  e->accepts++;
  return 0;
}

uint64_t cb_read(ZrtCallbackArgs* a) {
  endpoint_of(a)->received.append(reinterpret_cast<const char*>(a->buf), static_cast<size_t>(a->length));
  return 0;
}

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
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(ip);
  in.sin_port = htons(port);
  e.addr = ZRTAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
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

void Endpoint::pump() {
  while (socket && sent_offset < to_send.size()) {
    size_t n = std::min<size_t>(to_send.size() - sent_offset, 65536);
    int64_t k = zrt2_write(socket, to_send.data() + sent_offset, n);
    if (k <= 0) return;
    sent_offset += static_cast<size_t>(k);
  }
}

bool Endpoint::logged(const std::string& part) const {
  for (const std::string& line : log)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

Link::Link(const LinkOptions& o) : options(o), rng(o.seed) {
  setup(a, this, 0x0A000001, 1000);
  setup(b, this, 0x0A000002, 2000);
}

Link::~Link() {
  zrt2_destroy_context(a.ctx);
  zrt2_destroy_context(b.ctx);
}

ZRT2Socket* Link::connect() {
  a.socket = zrt2_create_socket(a.ctx);
  sockaddr_storage ss;
  uint32_t len = b.addr.to_sockaddr(&ss);
  zrt2_connect(a.socket, reinterpret_cast<sockaddr*>(&ss), len);
  return a.socket;
}

bool Link::connect_both() {
  connect();
  if (!run_until([&] { return a.connected(); }, 10000)) return false;
  // The accepting side is connected by the first data.
  zrt2_write(a.socket, "!", 1);
  bool ok = run_until([&] { return b.connected() && b.received == "!"; }, 10000);
  b.received.clear();
  return ok;
}

void Link::transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint64_t send_time) {
  if (from.keep_sent) from.sent.emplace_back(bytes, bytes + length);
  std::uniform_real_distribution<double> chance(0, 1);
  if (chance(rng) < options.loss) {
    dropped++;
    return;
  }
  int copies = chance(rng) < options.duplicate ? 2 : 1;
  for (int i = 0; i < copies; i++) {
    uint64_t at = std::max(now_us, send_time) + options.delay_ms * 1000ull;
    if (chance(rng) < options.reorder) at += (rng() % (options.reorder_ms * 1000 + 1));
    queue_.emplace(at, InFlight{&other(from), std::vector<uint8_t>(bytes, bytes + length)});
  }
}

int Link::inject(Endpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_storage ss;
  uint32_t len = other(to).addr.to_sockaddr(&ss);
  return zrt2_process_udp(to.ctx, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&ss), len);
}

void Link::step() {
  now_us += 1000;
  while (!queue_.empty() && queue_.begin()->first <= now_us) {
    InFlight d = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    inject(*d.to, d.bytes);
    delivered++;
  }
  zrt2_check_timeouts(a.ctx);
  zrt2_check_timeouts(b.ctx);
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

}  // namespace zrt2test
