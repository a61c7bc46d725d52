// "host:port" texts from settings and peers: a text that reads gives a host
// that is not empty and a port of 16 bits, and its printed form reads back
// the same.
// fuzz-max-len: 512
// fuzz-runs: 400000
#include <cstdint>
#include <string>

#include "foundation/strfmt.h"
#include "net/DnsResolver.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qstring host = "unset";
  uint16_t port = 7;
  if (!dns_parse_host_port(text.c_str(), &host, &port)) {
    CHECK(host == "unset" && port == 7);
    return 0;
  }
  CHECK(!host.empty());
  const bool bracketed = text[0] == '[';
  qstring printed = bracketed ? string_fmt("[%s]:%u", host.c_str(), port) : string_fmt("%s:%u", host.c_str(), port);
  qstring host2;
  uint16_t port2 = 0;
  CHECK(dns_parse_host_port(printed.c_str(), &host2, &port2));
  CHECK(host2 == host && port2 == port);
  return 0;
}
