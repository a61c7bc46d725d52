// Address texts come from configuration files, peers' known-host lists and
// HTTP requests; compact addresses from peers, trackers and discovery packets.
// Every parse must stay inside its input, and what parses must print and read
// back to the same value.
// fuzz-max-len: 512
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/SockAddr.h"
#include "foundation/strfmt.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool ok = false;
  SockAddr a = SockAddr::parse(text.c_str(), &ok);
  if (ok) {
    // The printed form with port parses back to the same address and port.
    char buf[128];
    format_buf(buf, sizeof buf, "%A", &a);
    bool ok2 = false;
    SockAddr b = SockAddr::parse(buf, &ok2);
    CHECK(ok2);
    CHECK(b.compare_with_port(a) == 0);
    uint8_t compact[SockAddr::kCompactMax];
    size_t n = a.to_compact(compact, true);
    SockAddr c;
    CHECK(c.from_compact(compact, n));
    CHECK(c.compare_with_port(a) == 0);
  } else {
    CHECK(a == SockAddr::any());
  }
  // Raw bytes as a compact form: only the four valid lengths are accepted.
  SockAddr d;
  bool took = d.from_compact(data, size);
  CHECK(took == (size == 4 || size == 6 || size == 16 || size == 18));
  return 0;
}
