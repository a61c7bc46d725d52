// NAT-PMP replies come from whoever is on the local network. The first byte
// picks the sender (the gateway's NAT-PMP port, another port, another
// host); the rest is the datagram. Only the gateway's replies may change
// the results, and only through the reply forms that carry them.
// fuzz-max-len: 64
// fuzz-runs: 1000000
#include <cstdint>
#include <cstring>

#include "net/NatPmpReply.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr uint32_t kGateway = 0xC0A80101;
  const uint16_t ports[] = {kNatPmpPort, 5350, kNatPmpPort};
  const uint32_t hosts[] = {kGateway, kGateway, kGateway + 1};
  int pick = data[0] % 3;
  SockAddr from = SockAddr::from_ip4(hosts[pick], ports[pick]);
  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  NatPmpResults results = {0x01020304, 1, 2};
  bool seen = true;
  bool read = natpmp_read_reply(bytes, length, from, kGateway, 0xC0A80102, &results, &seen);
  CHECK(read == (pick == 0));
  bool error = length >= 4 && (bytes[2] | bytes[3]) != 0;
  bool address = read && length >= 9 && !error && bytes[1] == 128 && (length == 12 || length == 16);
  CHECK(seen == address);
  if (!address) CHECK(results.external_ip == 0x01020304);
  bool mapping = read && length == 16 && !error;
  if (!(mapping && bytes[1] == 130)) CHECK(results.tcp_port == 1);
  if (!(mapping && bytes[1] == 129)) CHECK(results.udp_port == 2);
  return 0;
}
