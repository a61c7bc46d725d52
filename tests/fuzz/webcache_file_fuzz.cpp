// "webcache.dat" is read at start from the storage folder, where a crash, a
// full disk or a hand edit may have left anything. The input is the file;
// the loader (guarded file into records) must skip what it cannot use, and
// the records it keeps must be written back and read again unchanged,
// except those without data, which are never written.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "http/SessionCache.h"
#include "tests/fuzz/fuzz_support.h"

static void put(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock* clock = [] {
    auto* c = new FakeClock;
    c->set_wall_seconds(1700000000);
    return c;
  }();
  (void)clock;
  const std::string dir = fuzz::scratch_directory("webcache");
  const std::string path = dir + "/webcache.dat";
  fuzz::remove_tree(dir);
  CHECK(mkdir(dir.c_str(), 0700) == 0);
  put(path, data, size);

  SessionCache cache(path.c_str());
  cache.Load();
  size_t with_data = 0;
  std::vector<SessionRecord> kept;
  for (size_t i = 0; i < cache.size(); i++) {
    const SessionRecord& r = cache.At(i);
    CHECK(r.encrypting);
    CHECK(i == 0 || cache.At(i - 1).guid < r.guid);
    if (r.has_data && !r.data.empty()) {
      with_data++;
      kept.push_back(r);
    }
  }
  if (!cache.Save()) return 0;
  SessionCache again(path.c_str());
  again.Load();
  CHECK(again.size() == with_data);
  for (const SessionRecord& r : kept) {
    const SessionRecord* back = again.Find(r.guid);
    CHECK(back && back->data == r.data && back->created == r.created && back->last_updated == r.last_updated);
    CHECK(back->has_global_key == r.has_global_key && back->has_connection_salt == r.has_connection_salt);
    for (int k = 0; k < 3; k++) CHECK(back->texts[k] == r.texts[k]);
  }
  return 0;
}
