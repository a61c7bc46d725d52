// A receiver killed with SIGKILL in the middle of a download goes on after
// its restart with what it had: it takes again from its peer only the pieces
// that arrived in its last seconds. Two daemons share a folder; the sender
// (A) sends at a limited rate, so the receiver (B) holds a known share of the
// file when it is killed. Cases: a file new on B, with a folder made on A
// arriving early in the download, as changes do in a folder in use (the
// save that stores the folder stores the pieces held then, a record the
// restart must not find as the last); and a new version of a file B holds,
// written to a temporary file beside the old one, with no other change
// (with no record of its pieces the temporary file is deleted). The pieces
// B held at the kill are counted on disk, the bytes it took after the
// restart from its log.
// QV_RESUME_AT=p,q,... kills each case at those percentages (figures; 70
// otherwise); QV_RESUME_KEEP=dir keeps both folders and logs there when the
// test fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "files/SyncTorrentCreator.h"
#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
// A's limit (KiB/s, up and down) and the file: about 32 s at the limit.
constexpr int kRateKiB = 1024;
constexpr size_t kSize = 32u << 20;
// The seconds of arrivals a kill may cost: the held pieces are stored at
// most every 5 s, from the second's update of the download; the rest is a
// loaded machine's margin. A bound on bytes, never a wait.
constexpr int kLostSeconds = 10;
// Bounds on waits for events, not speed targets.
constexpr int kStepSeconds = 240;

using sync_pair::random_bytes;

std::vector<int> kill_percents() {
  std::vector<int> out;
  if (const char* v = getenv("QV_RESUME_AT")) {
    std::stringstream list(v);
    for (std::string item; std::getline(list, item, ',');)
      if (atoi(item.c_str()) > 0 && atoi(item.c_str()) < 100) out.push_back(atoi(item.c_str()));
  }
  if (out.empty()) out.push_back(70);
  return out;
}

// The bytes of the pieces of `partial` that hold the content's bytes (a
// piece not yet written reads as zeros or is missing).
uint64_t held_bytes(const std::string& partial, const std::string& content) {
  const std::string on_disk = read_file(partial, "");
  const size_t piece = static_cast<size_t>(SyncTorrentCreator::PieceSizeFor(static_cast<int64_t>(content.size())));
  uint64_t held = 0;
  for (size_t at = 0; at < content.size(); at += piece) {
    const size_t n = std::min(piece, content.size() - at);
    if (at + n <= on_disk.size() && on_disk.compare(at, n, content, at, n) == 0) held += n;
  }
  return held;
}

// The one temporary download file in the folder's ".sync" ("" when none).
std::string temporary_file(const std::string& folder) {
  std::string found;
  if (DIR* d = opendir((folder + "/.sync").c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".SyncTemp") == 0) found = folder + "/.sync/" + name;
    }
    closedir(d);
  }
  return found;
}

// The bytes the log says a finished download of `path` took from peers; -1
// while no such line is there.
int64_t received_for(const std::string& log, const std::string& path) {
  const std::string mark = "received ";
  const std::string tail = " bytes from peers for \"" + path + "\"";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    const size_t begin = log.rfind(mark, at);
    if (begin != std::string::npos && at - begin < 40) return strtoll(log.c_str() + begin + mark.size(), nullptr, 10);
  }
  return -1;
}

class DaemonResumeTest : public PairTest {
 protected:
  // A's next version of the file, put in place by one rename, so that A
  // never reads it half written.
  void Put(const std::string& rel, const std::string& bytes) {
    const std::string staged = dir / "staged";
    write_file(staged, bytes);
    ASSERT_EQ(rename(staged.c_str(), A(rel).c_str()), 0) << rel;
  }
  void TearDown() override {
    KeepIfFailed("QV_RESUME_KEEP");
    PairTest::TearDown();
  }
};

TEST_F(DaemonResumeTest, AReceiverKilledMidDownloadFetchesAgainOnlyItsLastSeconds) {
  struct Case {
    const char* name;
    std::string rel;
    bool held_before;   // B holds an older version
    bool other_change;  // a folder arrives early in the download
    int percent;
  };
  std::vector<Case> cases;
  for (int percent : kill_percents()) {
    const std::string at = std::to_string(percent);
    cases.push_back({"new file", "new" + at + ".bin", false, true, percent});
    cases.push_back({"new version", "changed" + at + ".bin", true, false, percent});
  }
  // The older versions reach B at full speed; then A restarts with its limit.
  for (const Case& c : cases)
    if (c.held_before) Put(c.rel, random_bytes(kSize, 1000 + c.percent));
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  ExpectConverged("older versions", kStepSeconds);
  ASSERT_EQ(pair->Stop(kA, SIGTERM), 0);
  pair->SetArguments(kA, {"--speed_limit", std::to_string(kRateKiB)});
  ASSERT_TRUE(pair->Start(kA));

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " killed at " + std::to_string(c.percent) + "%");
    round++;
    const std::string content = random_bytes(kSize, 2000 + round);
    Put(c.rel, content);
    // Where B writes the download: the file's suffix file, or the temporary
    // file beside the older version.
    auto partial = [&] { return c.held_before ? temporary_file(pair->Folder(kB)) : B(c.rel + ".qvs"); };
    auto held = [&] {
      const std::string at = partial();
      return at.empty() ? 0 : held_bytes(at, content);
    };
    ASSERT_TRUE(eventually([&] { return held() >= kSize / 20; }, kStepSeconds, 100)) << "B never began the download";
    if (c.other_change) {
      const std::string made = "made" + std::to_string(round);
      ASSERT_EQ(mkdir(A(made).c_str(), 0755), 0);
      ASSERT_TRUE(eventually([&] { return access(B(made).c_str(), F_OK) == 0; }, kStepSeconds, 100));
    }
    ASSERT_TRUE(eventually([&] { return held() >= kSize * c.percent / 100; }, kStepSeconds, 100));
    EXPECT_EQ(pair->Stop(kB, SIGKILL), 128 + SIGKILL);
    const uint64_t had = held();

    const size_t from = pair->LogSize(kB);
    ASSERT_TRUE(pair->Start(kB, kStepSeconds));
    ExpectConverged("after the restart", kStepSeconds);
    const std::string path = B(c.rel);
    int64_t received = -1;
    ASSERT_TRUE(eventually([&] { return (received = received_for(pair->LogFrom(kB, from), path)) >= 0; }))
        << tail(pair->LogFrom(kB, from));
    // What B had and took again: all it took beyond what it lacked.
    const int64_t again = received - static_cast<int64_t>(kSize - had);
    const uint64_t piece = static_cast<uint64_t>(SyncTorrentCreator::PieceSizeFor(kSize));
    printf(
        "%s killed at %d%%: %llu of %llu pieces held, %lld fetched again (%.1f%% of those held)\n", c.name, c.percent,
        static_cast<unsigned long long>(had / piece), static_cast<unsigned long long>(kSize / piece),
        static_cast<long long>(again > 0 ? (again + static_cast<int64_t>(piece) - 1) / static_cast<int64_t>(piece) : 0),
        had ? 100.0 * static_cast<double>(again) / static_cast<double>(had) : 0.0);
    fflush(stdout);
    EXPECT_LE(again, int64_t{kRateKiB} * 1024 * kLostSeconds)
        << "B held " << had << " bytes at the kill and took " << received << " after its restart";
  }
}

}  // namespace
