// The peer port's datagrams as the network thread hands them on: each is
// offered to zRT2, then to the core, then to zRT, stopping at the first that
// takes it; the core takes exactly those with the packet magic and reads
// them as the sync thread will. A datagram with the magic never reaches zRT,
// one zRT2 claims reaches nobody else. Input: a source address selector,
// then datagrams of a 2-byte length each; zRT2 claims those whose first byte
// is 0x01 (it answers "not mine" to all others).
// fuzz-max-len: 16384
// fuzz-runs: 1000000
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "crypto/SyncPacket.h"
#include "foundation/SockAddr.h"
#include "foundation/bencoding.h"
#include "net/UDPSocketManager.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

struct Seen {
  int zrt2 = 0, core = 0, zrt = 0;
} g_seen;

bool zrt2_hook(const SockAddr& from, const uint8_t* b, size_t n) {
  g_seen.zrt2++;
  // The transports take the source as a system address.
  struct sockaddr_storage ss;
  uint32_t len = from.to_sockaddr(&ss);
  CHECK(len == (from.family == SockAddr::kFamilyV4 ? 16u : 28u));
  return n > 0 && b[0] == 0x01;
}

bool core_hook(const SockAddr&, const uint8_t* b, size_t n) {
  g_seen.core++;
  if (CheckPacketMagic(b, n) != 1) return false;
  // What the sync thread makes of it.
  BencEntity packet;
  if (ParsePacket(b, n, &packet)) CHECK(packet.is_dict());
  return true;
}

// zRT takes whatever reaches it.
bool zrt_hook(const SockAddr&, const uint8_t* b, size_t n) {
  g_seen.zrt++;
  CHECK(CheckPacketMagic(b, n) != 1);
  CHECK(!(n > 0 && b[0] == 0x01));
  return true;
}

SockAddr source(uint8_t selector) {
  switch (selector % 3) {
    case 0: return SockAddr::from_ip4(0x7F000001, 3838);
    case 1: return SockAddr::from_ip4(0xC0A80102, selector);
    default: {
      uint8_t v6[16] = {0xFE, 0x80};
      v6[15] = selector;
      return SockAddr::from_ip6(v6, 40000);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  UDPSocketManager::Takers takers;
  takers.zrt2 = zrt2_hook;
  takers.core = core_hook;
  takers.zrt = zrt_hook;
  SockAddr from = source(data[0]);
  size_t at = 1;
  while (size - at >= 2) {
    size_t n = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    const uint8_t* d = data + at;
    at += n;
    g_seen = Seen();
    UDPSocketManager::Taker t = UDPSocketManager::offer(takers, from, d, n);
    bool magic = CheckPacketMagic(d, n) == 1, claimed = n > 0 && d[0] == 0x01;
    CHECK(g_seen.zrt2 == 1);
    CHECK(t == (claimed ? UDPSocketManager::kTakenByZrt2
                : magic ? UDPSocketManager::kTakenByCore
                        : UDPSocketManager::kTakenByZrt));
    CHECK(g_seen.core == (claimed ? 0 : 1));
    CHECK(g_seen.zrt == (t == UDPSocketManager::kTakenByZrt ? 1 : 0));
  }
  return 0;
}
