// Update feed answers: a reply the record takes has an integer version and
// text message and address; one it refuses leaves the earlier reply in
// place. Through the update cycle a reply is announced only when it names a
// version newer than this one, once, and nothing else is started.
// fuzz-max-len: 4096
// fuzz-runs: 200000
#include <cstdint>

#include "startup/UpdateCycle.h"
#include "startup/crashnupdate.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kOwn = 33751047;
  UpdateInfo info;
  const char earlier[] = "d5:u.msg7:earlier5:u.veri33751048ee";
  CHECK(info.StoreReply(earlier, sizeof earlier - 1));
  const bool taken = info.StoreReply(data, size);
  const int64_t version = UpdateInfo::GetVersion(info);
  if (!taken) {
    CHECK(version == 33751048);
    CHECK(UpdateInfo::GetMessage(info) == "earlier");
  }
  int starts = 0, announced = 0;
  int64_t announced_version = 0;
  UpdateCycle cycle({[&](bool) { return ++starts, true; },
                     [&](int64_t v, const qstring&) {
                       announced++;
                       announced_version = v;
                     }},
                    kOwn);
  cycle.Setup(true, 10);
  cycle.Tick(11);
  CHECK(starts == 1);
  cycle.OnCheckDone(taken, version, UpdateInfo::GetMessage(info));
  cycle.Tick(12);
  cycle.Tick(13);
  CHECK(starts == 1);
  const bool newer = taken && version > kOwn;
  CHECK(announced == (newer ? 1 : 0));
  if (newer) CHECK(announced_version == version);
  return 0;
}
