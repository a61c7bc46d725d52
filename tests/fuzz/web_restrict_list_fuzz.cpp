// The web interface's address restriction list ("webui.restrict") comes
// from settings the API and the interface write: the validator and the
// matching of client addresses must read any text safely, and a list the
// validator accepts must admit the addresses it names.
// The input is the list text.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <string>

#include "foundation/SockAddr.h"
#include "http/ValidateWebRestrictList.h"
#include "net/AddressList.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // settings texts end at their first NUL
  int code = ValidateWebRestrictList(text.c_str());
  CHECK(code == 0 || code == 1 || code == 2);
  const SockAddr probes[] = {SockAddr::parse("127.0.0.1:80"), SockAddr::parse("10.1.2.3"), SockAddr::parse("[::1]:80"),
                             SockAddr::parse("[fe80::1]")};
  for (const SockAddr& a : probes) (void)address_in_list(a, text.c_str());
  // A valid list of one plain IPv4 address admits that address.
  bool ok = false;
  SockAddr single = SockAddr::parse(text.c_str(), &ok);
  if (code == 0 && ok && single.is_v4() && single.port == 0 && text.find('/') == std::string::npos &&
      text.find(':') == std::string::npos)
    CHECK(address_in_list(single, text.c_str()));
  return 0;
}
