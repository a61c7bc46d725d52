// Messages on the single instance's socket from a second start: what is
// taken holds at most the bounded number of non-empty arguments of bounded
// length without NULs, the desktop actions' paths are bounded absolute
// paths, it is written back and read again to the same request, and each
// argument is a link, a path or neither.
// fuzz-max-len: 70000
#include <cstdint>
#include <cstring>
#include <vector>

#include "startup/InstanceMessage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void check_texts(const std::vector<qstring>& texts, size_t max, bool paths) {
  CHECK(texts.size() <= max);
  for (const qstring& a : texts) {
    CHECK(!a.empty() && a.size() <= kInstanceArgumentMax);
    CHECK(memchr(a.c_str(), '\0', a.size()) == nullptr);
    if (paths) CHECK(a[0] == '/');
    const InstanceArgumentKind kind = ClassifyInstanceArgument(a);
    if (kind == InstanceArgumentKind::kPath) CHECK(a[0] == '/');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstanceRequest request;
  const bool taken = DecodeInstanceRequest(reinterpret_cast<const char*>(data), size, &request);
  // The reader of plain arguments agrees with the request reader.
  std::vector<qstring> args;
  CHECK(DecodeInstanceMessage(reinterpret_cast<const char*>(data), size, &args) == taken);
  if (!taken) {
    CHECK(request.empty());
    CHECK(args.empty());
    return 0;
  }
  CHECK(size <= kInstanceMessageMax);
  CHECK(args == request.args);
  check_texts(request.args, kInstanceArgumentsMax, false);
  check_texts(request.share, kInstanceActionPathsMax, true);
  check_texts(request.add, kInstanceActionPathsMax, true);
  qstring again;
  CHECK(EncodeInstanceRequest(request, &again));
  InstanceRequest back;
  CHECK(DecodeInstanceRequest(again.c_str(), again.size(), &back));
  CHECK(back == request);
  return 0;
}
