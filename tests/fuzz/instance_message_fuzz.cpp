// Messages on the single instance's socket from a second start: what is
// taken holds at most the bounded number of non-empty arguments of bounded
// length without NULs, is written back and read again to the same
// arguments, and each argument is a link, a path or neither.
// fuzz-max-len: 70000
#include <cstdint>
#include <cstring>
#include <vector>

#include "startup/InstanceMessage.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qstring> args;
  const bool taken = DecodeInstanceMessage(reinterpret_cast<const char*>(data), size, &args);
  if (!taken) {
    CHECK(args.empty());
    return 0;
  }
  CHECK(size <= kInstanceMessageMax);
  CHECK(args.size() <= kInstanceArgumentsMax);
  for (const qstring& a : args) {
    CHECK(!a.empty() && a.size() <= kInstanceArgumentMax);
    CHECK(memchr(a.c_str(), '\0', a.size()) == nullptr);
    const InstanceArgumentKind kind = ClassifyInstanceArgument(a);
    if (kind == InstanceArgumentKind::kPath) CHECK(a[0] == '/');
  }
  qstring again;
  CHECK(EncodeInstanceMessage(args, &again));
  std::vector<qstring> back;
  CHECK(DecodeInstanceMessage(again.c_str(), again.size(), &back));
  CHECK(back == args);
  return 0;
}
