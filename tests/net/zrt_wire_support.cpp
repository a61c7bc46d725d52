// The shared part of the zRT engines' in-memory links (see zrt_wire_support.h).
#include "zrt_wire_support.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/ZRTContext.h"

namespace zrtwire {

// Offers at most 65536 bytes per call and stops when `write` takes nothing or fails. `sent_offset`
// keeps the position for the next pump. Example: 100000 bytes that are all taken go out as 65536,
// then 34464.
void SideRecord::pump_with(const std::function<int64_t(const char*, size_t)>& write) {
  while (sent_offset < to_send.size()) {
    size_t n = std::min<size_t>(to_send.size() - sent_offset, 65536);
    int64_t k = write(to_send.data() + sent_offset, n);
    if (k <= 0) return;
    sent_offset += static_cast<size_t>(k);
  }
}

Wire::Wire(const LinkOptions& o) : options(o), rng(o.seed) {}

void Wire::carry(int to, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t leave_us) {
  std::uniform_real_distribution<double> chance(0, 1);
  // When the size check drops a datagram, no loss chance is drawn for it, which changes the later
  // random sequence.
  if ((length > options.max_datagram && (flags & kZrtDontFragment)) || chance(rng) < options.loss) {
    dropped++;
    return;
  }
  int copies = chance(rng) < options.duplicate ? 2 : 1;
  for (int i = 0; i < copies; i++) {
    // Arrival is the later of now and the leave time, plus the one-way delay. Example: now 1000000
    // µs, leave 1002000, delay 10 ms gives 1012000. Each copy draws its own reorder extra, from 0
    // to `reorder_ms`·1000 µs.
    uint64_t at = std::max(now_us, leave_us) + options.delay_ms * 1000ull;
    if (chance(rng) < options.reorder) at += (rng() % (options.reorder_ms * 1000 + 1));
    queue_.emplace(at, InFlight{to, std::vector<uint8_t>(bytes, bytes + length)});
  }
}

void Wire::tick(const std::function<void(int, const std::vector<uint8_t>&)>& arrive) {
  now_us += 1000;
  // The multimap yields due datagrams in arrival-time order, and equal times in the order they
  // were carried.
  while (!queue_.empty() && queue_.begin()->first <= now_us) {
    InFlight d = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    arrive(d.to, d.bytes);
    delivered++;
  }
}

// Checks before each step, takes at most `limit_ms` steps, then checks one last time.
bool Wire::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
  for (uint64_t i = 0; i < limit_ms; i++) {
    if (done()) return true;
    step();
  }
  return done();
}

void Wire::advance_ms(uint64_t ms) {
  for (uint64_t i = 0; i < ms; i++) step();
}

ZRTAddr v4_addr(uint32_t ip, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(ip);
  in.sin_port = htons(port);
  return ZRTAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// Each 32-bit draw fills four bytes, low byte first. When n is not a multiple of 4, only part of
// the last draw is used.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 r(seed);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = r();
    for (size_t k = 0; k < 4 && i + k < n; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

}  // namespace zrtwire
