// Two daemons on 127.0.0.1 that share a folder key: each knows the other
// only as a known host (no search of the local network, no relay, no
// tracker). What one side does to the folder's structure (folders, empty
// files, symbolic links, deletions, renames) appears on the other, both
// end their merges on equal root hashes, and a change starts the peer's
// merge within seconds. A daemon killed in the middle merges afresh after
// its restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

namespace {

// A merge asked for while one with the peer runs is refused as "already
// pending" (a change that settles mid-merge asks at once); a refused one is
// tried again, so every such refusal is followed by a merge that finishes.
bool pending_merges_finished(const std::string& log) {
  const size_t last_pending = log.rfind("already pending");
  return last_pending == std::string::npos || log.find("State sync finished", last_pending) != std::string::npos;
}

// What a folder holds, as sorted lines: "d path", "f path size", "l path ->
// target" (".sync" is the device's own).
std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, n] : sync_pair::snapshot(root, false)) {
    if (n.type == 'd') out.push_back("d " + path);
    if (n.type == 'f') out.push_back("f " + path + " " + std::to_string(n.size));
    if (n.type == 'l') out.push_back("l " + path + " -> " + n.link);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The two hashes of the last merge a log shows (this side's root, the
// peer's), empty when none.
std::pair<std::string, std::string> last_merge_hashes(const std::string& log) {
  static const std::regex line("processing (?:get_)?root message, my hash: ([0-9A-F]{40}), remote hash ([0-9A-F]{40})");
  std::pair<std::string, std::string> last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    last = {(*it)[1].str(), (*it)[2].str()};
  return last;
}
bool last_merge_equal(const std::string& log) {
  auto [mine, theirs] = last_merge_hashes(log);
  return !mine.empty() && mine == theirs;
}

constexpr int kA = 0, kB = 1;

// Starts a side's daemon. Its port was free when the pair chose it; another
// process that takes it before the daemon binds would leave the daemon
// answering from a port the other side does not know, so such a run is
// skipped rather than failed.
#define START(side)                                                           \
  do {                                                                        \
    ASSERT_TRUE(pair->Start(side)) << Log(side);                              \
    if (contains(Log(side), "port bind failed"))                              \
      GTEST_SKIP() << "the peer port was taken by another process meanwhile"; \
  } while (0)

class DaemonPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    std::string secret = SyncSecret::GenerateV3().c_str();
    ASSERT_EQ(secret[0], 'D');
    pair = std::make_unique<sync_pair::Pair>(dir, secret);
  }
  void TearDown() override {
    for (int side : {kA, kB})
      if (pair && pair->Running(side)) {
        EXPECT_EQ(pair->Stop(side, SIGTERM), 0);
      }
  }

  std::string Folder(int side) const { return pair->Folder(side); }
  std::string Log(int side) const { return pair->Log(side); }
  // Both copies of the folder hold `want`.
  bool Converged(const std::vector<std::string>& want) {
    return tree_of(Folder(kA)) == want && tree_of(Folder(kB)) == want;
  }
  std::string Trees() { return "a:\n" + joined(tree_of(Folder(kA))) + "b:\n" + joined(tree_of(Folder(kB))); }

  TempDir dir;
  std::unique_ptr<sync_pair::Pair> pair;
};

}  // namespace

// The structure made on one side before either starts, then changes on
// both sides while they run: each arrives on the other, deletions land in
// the other side's archive, a renamed folder of empty files converges, and
// the last merges of both sides end on equal root hashes.
TEST_F(DaemonPeersTest, TheStructureOfTheFolderConverges) {
  ASSERT_EQ(mkdir((Folder(kA) + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((Folder(kA) + "/docs/deep").c_str(), 0755), 0);
  write_file(Folder(kA) + "/docs/empty.txt", "");
  write_file(Folder(kA) + "/docs/deep/also-empty", "");
  ASSERT_EQ(symlink("docs/empty.txt", (Folder(kA) + "/link").c_str()), 0);
  START(kA);
  START(kB);
  std::vector<std::string> want = {"d docs", "d docs/deep", "f docs/deep/also-empty 0", "f docs/empty.txt 0",
                                   "l link -> docs/empty.txt"};
  ASSERT_TRUE(eventually([&] { return Converged(want); }, 60)) << Trees() << Log(kA) << Log(kB);

  // Made on the other side while both run.
  ASSERT_EQ(mkdir((Folder(kB) + "/photos").c_str(), 0755), 0);
  write_file(Folder(kB) + "/photos/none-yet", "");
  ASSERT_EQ(symlink("/nowhere/at/all", (Folder(kB) + "/photos/dangling").c_str()), 0);
  want = {"d docs",
          "d docs/deep",
          "d photos",
          "f docs/deep/also-empty 0",
          "f docs/empty.txt 0",
          "f photos/none-yet 0",
          "l link -> docs/empty.txt",
          "l photos/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(want); }, 60)) << Trees();

  // A folder deleted there goes to the archive here.
  ASSERT_EQ(unlink((Folder(kB) + "/docs/deep/also-empty").c_str()), 0);
  ASSERT_EQ(rmdir((Folder(kB) + "/docs/deep").c_str()), 0);
  want = {"d docs",
          "d photos",
          "f docs/empty.txt 0",
          "f photos/none-yet 0",
          "l link -> docs/empty.txt",
          "l photos/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(want); }, 60)) << Trees();
  EXPECT_TRUE(file_exists(Folder(kA) + "/.sync/Archive/docs/deep/also-empty")) << Log(kA);

  // A renamed folder of empty files.
  ASSERT_EQ(rename((Folder(kA) + "/photos").c_str(), (Folder(kA) + "/pictures").c_str()), 0);
  want = {"d docs",
          "d pictures",
          "f docs/empty.txt 0",
          "f pictures/none-yet 0",
          "l link -> docs/empty.txt",
          "l pictures/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(want); }, 60)) << Trees();

  // Both sides' last merges compare equal roots, and a merge refused as
  // pending was followed by one that finished.
  for (int side : {kA, kB}) {
    EXPECT_TRUE(pair->WaitForLog(side, last_merge_equal)) << Log(side);
    EXPECT_TRUE(pair->WaitForLog(side, pending_merges_finished)) << Log(side);
  }
  EXPECT_EQ(pair->Stop(kA, SIGTERM), 0);
  EXPECT_EQ(pair->Stop(kB, SIGTERM), 0);
  // The side that does not drive told the driver of its changes (each step
  // above converged within a minute, far below the slow schedule of tunnel
  // peers): read in the whole logs of the ended daemons.
  std::string logs = Log(kA) + Log(kB);
  EXPECT_TRUE(contains(logs, "Going to send state notify to peer")) << logs;
  EXPECT_TRUE(contains(logs, "Got state notify")) << logs;
}

// A daemon killed while it merges: after its restart both sides merge
// afresh (the survivor holds nothing "pending" for it) and converge.
TEST_F(DaemonPeersTest, ADaemonKilledInTheMiddleOfAMergeMergesAfreshAfterItsRestart) {
  std::vector<std::string> want;
  for (int d = 0; d < 40; d++) {
    std::string dir_name = "dir" + std::to_string(100 + d);
    ASSERT_EQ(mkdir((Folder(kA) + "/" + dir_name).c_str(), 0755), 0);
    want.push_back("d " + dir_name);
    for (int f = 0; f < 50; f++) {
      std::string name = dir_name + "/e" + std::to_string(100 + f);
      write_file(Folder(kA) + "/" + name, "");
      want.push_back("f " + name + " 0");
    }
  }
  std::sort(want.begin(), want.end());
  START(kA);
  ASSERT_TRUE(pair->WaitForLog(kA, "tree path \"dir139/e149\""));
  START(kB);
  // The merge is under way once b has taken the first entries.
  ASSERT_TRUE(pair->WaitForLog(kB, "processing files message")) << Log(kB);
  ASSERT_EQ(pair->Stop(kB, SIGKILL, 10), 128 + SIGKILL);
  const size_t a_from = pair->LogSize(kA);
  START(kB);
  // A bound to stop, not a speed target: 2,000 entries under the sanitizers
  // on a loaded machine took more than 90 s (about 45 s alone).
  ASSERT_TRUE(eventually([&] { return Converged(want); }, 300)) << Trees();
  for (int side : {kA, kB}) EXPECT_TRUE(pair->WaitForLog(side, last_merge_equal)) << Log(side);
  // A pending merge held for the killed process would never end.
  EXPECT_TRUE(pair->WaitForLog(kA, pending_merges_finished, a_from)) << Log(kA).substr(a_from);
  EXPECT_EQ(pair->Stop(kA, SIGTERM), 0);
  EXPECT_EQ(pair->Stop(kB, SIGTERM), 0);
}
