// Device link texts as another device or the user hands them over: a text
// that is taken holds a valid key and a kind, and a link built again from
// its parts is read back to the same parts.
// fuzz-max-len: 1024
// fuzz-runs: 200000
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/SyncSecret.h"
#include "identity/DeviceLink.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DeviceLink link;
  if (ParseDeviceLink(qstring(text.c_str()), &link) != 0) return 0;
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(link.key_text.c_str());
  CHECK(secret && secret->IsValid());
  CHECK(!link.kind.empty());
  if (link.kind != "mf" && link.kind != "if") return 0;
  // A name cut at a NUL byte cannot come back whole.
  if (strlen(link.device_name.c_str()) != link.device_name.size()) return 0;
  DeviceLink again;
  CHECK(ParseDeviceLink(FormatDeviceLink(link), &again) == 0);
  CHECK(again.key_text == link.key_text && again.kind == link.kind && again.device_name == link.device_name);
  return 0;
}
