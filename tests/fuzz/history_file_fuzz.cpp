// "history.dat" is read at start from the storage folder, where a crash, a
// full disk or a hand edit may have left anything. The input is the file;
// the loader (guarded file into events) must keep at most the history's
// bound with ids that only grow, and what it kept must be written back and
// read again unchanged.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reports/SyncLogController.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/reports/history_events.h"

static void put(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::scratch_directory("history");
  const std::string path = dir + "/history.dat";
  fuzz::remove_tree(dir);
  CHECK(mkdir(dir.c_str(), 0700) == 0);
  put(path, data, size);

  SyncLogController history;
  history.SetPath(path.c_str());
  history.AddEvent("recorded before loading");
  history.LoadHistory();
  std::vector<SyncLogController::Event> kept = history_newest_first(history);
  CHECK(!kept.empty() && kept.size() <= SyncLogController::kMaxEvents);
  // The event recorded before the load is the newest, with an id above
  // every loaded one.
  CHECK(kept.front().msg == "recorded before loading");
  for (size_t i = 1; i < kept.size(); i++) CHECK(kept[i].id < kept.front().id);

  if (!history.SaveHistory()) return 0;
  SyncLogController again;
  again.SetPath(path.c_str());
  again.LoadHistory();
  std::vector<SyncLogController::Event> back = history_newest_first(again);
  CHECK(back.size() == kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    CHECK(back[i].msg == kept[i].msg);
    CHECK(back[i].id == kept[i].id);
    CHECK(back[i].timestamp == static_cast<int64_t>(static_cast<uint32_t>(kept[i].timestamp)));
  }
  return 0;
}
