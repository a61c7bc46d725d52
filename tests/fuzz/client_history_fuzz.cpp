// "clienthistory.dat" and the cache files it lists are read at start from
// the storage folder, where a crash, a full disk or a hand edit may have left
// anything. Input: the index file, then the two cache files the seeds name
// ("clienthistorycache/clienthistory1.dat" and "…2.dat"), each but the last
// after a two-byte length. The loader must give new events ids above every
// id it holds, offer at most 30 events, delete no file outside the cache
// folder, and what it kept must be written back and read again the same.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "reports/HistoryReporter.h"
#include "tests/fuzz/fuzz_support.h"

static void put(const std::string& path, const std::string& bytes) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

static std::vector<int64_t> ids_of(const std::vector<BencEntity>& events) {
  std::vector<int64_t> out;
  for (const BencEntity& e : events) out.push_back(e.get_int64("id", -1));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::scratch_directory("client_history") + "/";
  fuzz::remove_tree(dir);
  CHECK(mkdir(dir.c_str(), 0700) == 0);
  CHECK(mkdir((dir + "clienthistorycache").c_str(), 0700) == 0);
  fuzz::Input in(data, size);
  put(dir + "clienthistory.dat", in.bytes(in.u16()));
  put(dir + "clienthistorycache/clienthistory1.dat", in.bytes(in.u16()));
  put(dir + "clienthistorycache/clienthistory2.dat", in.rest());
  put(dir + "bystander.dat", "x");

  std::vector<int64_t> kept;
  int64_t total = 0;
  int64_t next = 0;
  {
    HistoryReporter history(nullptr, dir.c_str());
    history.Load();
    next = history.NextEventId();
    CHECK(next >= 0 && next <= EventsStorage::kMaxEventId + 1);
    const std::vector<BencEntity> offered = history.TakeEvents();
    CHECK(offered.size() <= EventsStorage::kTakeLimit);
    CHECK(history.TotalEvents() >= static_cast<int64_t>(offered.size()));
    for (int64_t id : ids_of(offered)) CHECK(id >= 0 && id < next);

    BencEntity empty;
    empty.init_dict();
    history.AddEvent("file_added", empty);
    CHECK(history.NextEventId() == next + 1);
    if (!offered.empty()) history.Acknowledge(offered.back().get_int64("id", -1));
    CHECK(access((dir + "bystander.dat").c_str(), F_OK) == 0);

    if (!history.Save()) return 0;
    kept = ids_of(history.TakeEvents());
    total = history.TotalEvents();
    next = history.NextEventId();
  }
  HistoryReporter again(nullptr, dir.c_str());
  again.Load();
  CHECK(again.TotalEvents() == total);
  CHECK(again.NextEventId() == next);
  CHECK(ids_of(again.TakeEvents()) == kept);
  return 0;
}
