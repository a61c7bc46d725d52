// The "access_requests" list of the core state file: what loads holds a
// valid identity and asks for something, saves and loads again to the same
// bytes, and the expiry of undecided requests leaves only decided ones and
// those still within their lifetime.
// fuzz-max-len: 16384
// fuzz-runs: 10000
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "identity/AccessRequestController.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Saved(const AccessRequestController& controller) {
  SyncSerializer out(4096);
  out.WriteRaw("d");
  controller.Save(out);
  out.WriteRaw("e");
  return std::string(out.data(), size_t(out.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity value;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!value.parse(begin, begin + size)) return 0;
  CoreLock lock;
  g_settings.pending_access_request_ttl = 0;
  AccessRequestController controller;
  controller.Load(&value);
  for (const auto& r : controller.GetRequests()) {
    CHECK(r && r->identity() && r->identity()->IsValid());
    CHECK(r->requested() != 0);
  }
  std::string first = Saved(controller);
  BencEntity dict;
  CHECK(dict.parse(first.data(), first.data() + first.size()) && dict.is_dict());
  AccessRequestController again;
  again.Load(dict.find("access_requests"));
  CHECK(again.GetRequests().size() == controller.GetRequests().size());
  CHECK(Saved(again) == first);

  g_settings.pending_access_request_ttl = 30 * 24 * 3600;
  int64_t now = seconds_clock();
  controller.ExpireUndecided(now);
  for (const auto& r : controller.GetRequests())
    CHECK(!r->undecided() || now - r->req_time() < g_settings.pending_access_request_ttl);
  CHECK(controller.GetPendingCount() <= int64_t(again.GetRequests().size()));
  return 0;
}
