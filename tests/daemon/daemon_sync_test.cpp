// Two real daemons on 127.0.0.1 keep one folder identical, content and all:
// files, nested folders, an empty file and a link added on one side, edits
// on the other, deletions into the archive, renames, a large file of random
// bytes, many small files (the receiver stopped while it puts downloads in
// place), and restarts in the middle of a transfer (the receiver killed, the
// sender stopped). After each step both trees match entry by entry and no
// side logged a piece that failed its hash; the bytes taken from peers for
// the renames and after the restart are reported. While the large file
// moves, the sender's folder hears of the receiver's new pieces from the
// peer wire before any merge tells it. QV_E2E_FULL=1 runs the full sizes
// (100 MiB, 5,000 files) instead of the reduced ones. Devices also sync with
// plain data allowed on the local network on one side or both.
// Beside it: edits made after a restart (ordered or a kill) win over the
// copies the peer holds; a folder left out of the configuration and added
// again gets a new database and makes no conflicts of its unchanged files;
// a file changed during its transfer arrives in its last version; entries
// one side cannot make (a tree too deep) stop nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
// A bound on each step's convergence, not a speed target.
constexpr int kStepSeconds = 180;
// The core's bound from a signal to the exit (a loaded machine, sanitizers).
constexpr int kShutdownSeconds = 60;

using sync_pair::file_size_of;
using sync_pair::full_sizes;
using sync_pair::random_bytes;

class DaemonSyncTest : public PairTest {
 protected:
  // Bytes the side took from peers in the downloads it finished after
  // `from` in its log.
  uint64_t Fetched(int side, size_t from) const {
    const std::string log = pair->Log(side);
    const std::string mark = "received ";
    uint64_t sum = 0;
    for (size_t at = log.find(mark, from); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t end = log.find(" bytes from peers", at);
      if (end != std::string::npos && end - at < 40) sum += strtoull(log.c_str() + at + mark.size(), nullptr, 10);
    }
    return sum;
  }
  // Whether a side's estimate of the bytes it still has to give its peer
  // (its "up:" lines) fell between two estimates of its log `log` with no
  // merge between them: a merge ends in "Parsing availability info", so such
  // a fall comes from the pieces the peer announced on the peer wire.
  static bool EstimateFellWithoutMerge(const std::string& log) {
    int64_t last = -1;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      if (line.find("Parsing availability info") != std::string::npos) {
        last = -1;
        continue;
      }
      const size_t up = line.find("]: up:");
      if (up == std::string::npos) continue;
      const int64_t estimate = strtoll(line.c_str() + up + 6, nullptr, 10);
      if (last >= 0 && estimate < last) return true;
      last = estimate;
    }
    return false;
  }
  // Waits (bounded) until the side's log holds `text` after `from`.
  bool WaitForLog(int side, const std::string& text, size_t from) const {
    return pair->WaitForLog(side, text, from, kStepSeconds);
  }
};

TEST_F(DaemonSyncTest, TwoDaemonsKeepAFolderIdentical) {
  // A's transfers are held to 16 MiB/s, so that the large file of step 5
  // spans several of A's one-second estimates however fast the machine is
  // (unlimited, 64 MiB crossed loopback within one estimate).
  pair->SetArguments(kA, {"--speed_limit", "16384"});
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));

  // 1-3. Files, nested folders, an empty file and a link added on A; edits
  // on B; deletions on A land in B's archive.
  AddEditDelete();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(file_exists(B(".sync/Archive/docs/deep/b.bin")));

  // 4. Renames on B; the renamed content should come from A's archive.
  write_file(A("docs/c.bin"), random_bytes(50000, 3));
  ExpectConverged("added before the rename");
  size_t from = pair->Log(kA).size();
  ASSERT_EQ(rename(B("docs/c.bin").c_str(), B("docs/d.bin").c_str()), 0);
  ASSERT_EQ(rename(B("docs").c_str(), B("papers").c_str()), 0);
  ExpectConverged("renamed on B");
  const uint64_t renamed_fetched = Fetched(kA, from);
  RecordProperty("renamed_bytes_fetched", std::to_string(renamed_fetched));
  printf("renames: A took %llu bytes from B\n", static_cast<unsigned long long>(renamed_fetched));
  fflush(stdout);

  // 5. A large file of random bytes. A hears of B's pieces as B announces
  // them, before the merge that follows the download.
  const size_t large = full_sizes() ? (100u << 20) : (8u << 20);
  // Large enough to move over several of A's one-second estimates at A's
  // limit.
  const std::string large_bytes = random_bytes(full_sizes() ? large : (64u << 20), 5);
  from = pair->Log(kA).size();
  write_file(A("large.bin"), large_bytes);
  ExpectConverged("large file from A");
  EXPECT_TRUE(read_file(B("large.bin")) == large_bytes);
  EXPECT_TRUE(pair->WaitForLog(kA, EstimateFellWithoutMerge, from)) << tail(pair->Log(kA).substr(from));

  // 6. Many small files in nested folders on B; A is stopped (SIGTERM) once
  // it puts downloads in place, ends within the core's bound, and finishes
  // after its restart.
  const int many = full_sizes() ? 5000 : 300;
  from = pair->Log(kA).size();
  std::mt19937_64 rng(6);
  for (int i = 0; i < many; i++) {
    const std::string d = B("many/" + std::to_string(i % 10));
    mkdir(B("many").c_str(), 0755);
    mkdir(d.c_str(), 0755);
    write_file(d + "/f" + std::to_string(i), random_bytes(1024 + rng() % 5121, 100 + i));
  }
  ASSERT_TRUE(WaitForLog(kA, "Finished post-download-work", from));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  printf("stopped during post-download work in %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  fflush(stdout);
  ASSERT_TRUE(pair->Start(kA));
  ExpectConverged("many small files from B");

  // 7. The receiver killed in the middle of a transfer, then the sender
  // stopped in the middle of another.
  const std::string restart1 = random_bytes(large, 7), restart2 = random_bytes(large, 8);
  from = pair->Log(kB).size();
  write_file(A("restart1.bin"), restart1);
  ASSERT_TRUE(WaitForLog(kB, "restart1.bin", from));
  for (int i = 0; i < 400 && file_size_of(B("restart1.bin.qvs")) < large / 4; i++) usleep(10000);
  EXPECT_EQ(pair->Stop(kB, SIGKILL), 128 + SIGKILL);
  const uint64_t had = file_size_of(B("restart1.bin.qvs"));
  from = pair->Log(kB).size();
  ASSERT_TRUE(pair->Start(kB));
  ExpectConverged("receiver killed and restarted");
  EXPECT_TRUE(read_file(B("restart1.bin")) == restart1);
  const uint64_t again = Fetched(kB, from);
  RecordProperty("restart_bytes_fetched_again", std::to_string(again));
  printf("receiver killed with %llu of %zu bytes on disk; took %llu bytes after its restart\n",
         static_cast<unsigned long long>(had), large, static_cast<unsigned long long>(again));
  fflush(stdout);

  from = pair->Log(kB).size();
  write_file(A("restart2.bin"), restart2);
  ASSERT_TRUE(WaitForLog(kB, "restart2.bin", from));
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  ASSERT_TRUE(pair->Start(kA));
  ExpectConverged("sender stopped and restarted");
  EXPECT_TRUE(read_file(B("restart2.bin")) == restart2);
  EXPECT_TRUE(read_file(A("restart1.bin")) == restart1);
}

// "lan_encrypt_data" off lets two devices on the local network (loopback is
// part of it) agree on plain peer data; their requests and tunnels stay
// encrypted either way, so a device with the setting off keeps syncing with
// one that has it on, and two with it off sync too.
TEST_F(DaemonSyncTest, DevicesSyncWithLanEncryptionOffOnOneSideThenOnBoth) {
  const std::string plain = ", \"lan_encrypt_data\": false";
  pair->SetGlobals(kA, plain);
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  write_file(A("from_a.bin"), random_bytes(300000, 11));
  write_file(B("from_b.txt"), "made on B\n");
  ExpectConverged("setting off on A");

  EXPECT_EQ(pair->Stop(kB, SIGTERM, kShutdownSeconds), 0);
  pair->SetGlobals(kB, plain);
  ASSERT_TRUE(pair->Start(kB));
  write_file(A("from_b.txt"), "edited on A\n");
  write_file(B("later_b.bin"), random_bytes(200000, 12));
  ExpectConverged("setting off on both");
}

// Everything below `root`'s ".sync/Archive", as relative paths.
std::vector<std::string> archived(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, node] : sync_pair::snapshot(root + "/.sync/Archive", false))
    if (node.type == 'f') out.push_back(path);
  return out;
}

// The paths of the tree whose names hold ".Conflict".
std::vector<std::string> conflict_names(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, node] : sync_pair::snapshot(root, false))
    if (path.find(".Conflict") != std::string::npos) out.push_back(path);
  return out;
}

// Every database path the log says a folder was given.
std::vector<std::string> new_databases(const std::string& log) {
  std::vector<std::string> out;
  const std::string mark = "Initializing database with path \"";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    out.push_back(log.substr(from, log.find('"', from) - from));
  }
  return out;
}

TEST_F(DaemonSyncTest, EditsMadeAfterARestartWinOverTheCopiesThePeerHolds) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  constexpr int kFiles = 30;
  auto name = [](int i) { return "r/f" + std::to_string(i) + ".txt"; };
  auto content = [](int round, int i) {
    return "round " + std::to_string(round) + " of file " + std::to_string(i) +
           std::string(static_cast<size_t>(round) * 7, '+') + "\n";
  };
  ASSERT_EQ(mkdir(A("r").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; i++) write_file(A(name(i)), content(0, i));
  ExpectConverged("made on A");

  // A restarts, in order and then after a kill, and edits every file each
  // time: its new versions must win over the ones B holds from before.
  const struct {
    const char* how;
    int signal_number;
    int exit_code;
  } restarts[] = {{"stopped", SIGTERM, 0}, {"killed", SIGKILL, 128 + SIGKILL}};
  int round = 0;
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.how);
    round++;
    EXPECT_EQ(pair->Stop(kA, restart.signal_number, kShutdownSeconds), restart.exit_code);
    ASSERT_TRUE(pair->Start(kA));
    for (int i = 0; i < kFiles; i++) write_file(A(name(i)), content(round, i));
    ExpectConverged("edited on A after its restart");
    for (int i = 0; i < kFiles; i++) {
      EXPECT_EQ(read_file(A(name(i))), content(round, i)) << name(i);
      EXPECT_EQ(read_file(B(name(i))), content(round, i)) << name(i);
    }
    // Nothing of A's was replaced: its archive holds none of its edits.
    EXPECT_EQ(archived(pair->Folder(kA)), std::vector<std::string>());
  }
}

TEST_F(DaemonSyncTest, AFolderAddedAgainGetsANewDatabaseAndNoConflictsOfIdenticalFiles) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  // Enough files that the peer's entries arrive while A still indexes them.
  ASSERT_EQ(mkdir(A("d").c_str(), 0755), 0);
  for (int i = 0; i < 300; i++) write_file(A("d/f" + std::to_string(i) + ".txt"), random_bytes(3000 + i, 40 + i));
  ExpectConverged("made on A");

  // A's folder leaves its configuration for one run, then comes back with
  // its files untouched on disk, and A restarts once more.
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  pair->SetFolderListed(kA, false);
  size_t from = pair->Log(kA).size();
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(WaitForLog(kA, "Cleanup for folder", from));
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  pair->SetFolderListed(kA, true);
  from = pair->Log(kA).size();
  ASSERT_TRUE(pair->Start(kA));
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  ASSERT_TRUE(pair->Start(kA));

  ExpectConverged("added again on A");
  // Identical content is never a conflict: no entry was given another name
  // (the whole log of A's run, once it has ended).
  EXPECT_EQ(pair->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  EXPECT_FALSE(contains(pair->Log(kA).substr(from), "setting conflict name"));
  EXPECT_EQ(conflict_names(pair->Folder(kA)), std::vector<std::string>());
  EXPECT_EQ(conflict_names(pair->Folder(kB)), std::vector<std::string>());
  // Each addition had a database of its own, in another process.
  const std::vector<std::string> databases = new_databases(pair->Log(kA));
  ASSERT_EQ(databases.size(), 2u);
  EXPECT_NE(databases[0], databases[1]);
}

TEST_F(DaemonSyncTest, AFileChangedDuringItsTransferArrivesInItsLastVersion) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  const size_t from = pair->Log(kB).size();
  write_file(A("busy.bin"), random_bytes(2u << 20, 1000));
  ASSERT_TRUE(WaitForLog(kB, "for file \"" + B("busy.bin") + "\"", from));

  // Its head rewritten every 5 ms for a few seconds: the transfer B started
  // cannot finish, and A indexes no new version until the writes stop.
  const int fd = open(A("busy.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(full_sizes() ? 60 : 3);
  for (uint64_t seed = 2000; std::chrono::steady_clock::now() < until; seed++) {
    const std::string head = random_bytes(64 << 10, seed);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    usleep(5000);
  }
  close(fd);
  const std::string last = read_file(A("busy.bin"));
  // Pieces of the versions that changed under their transfer fail their
  // hash on B: only the trees are compared.
  EXPECT_EQ(pair->WaitConverged(kStepSeconds), "") << "B:\n" << tail(pair->Log(kB));
  EXPECT_TRUE(read_file(B("busy.bin")) == last);
}

// Entries a device cannot make stop nothing else: the longest name a device
// keeps as it is (248 bytes, room left for the suffix of the download beside
// it) arrives under that very name, a tree deeper than peers take arrives as
// far as it may (the entries below are reported once, not at every merge),
// and an edit made afterwards still arrives.
TEST_F(DaemonSyncTest, EntriesThatCannotBeMadeStopNothingElse) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  const std::string longest = std::string(244, 'n') + ".txt";
  write_file(A(longest), "a name the file system holds\n");
  write_file(A("note.txt"), "before\n");
  ExpectConverged("a name of 248 bytes");

  // 300 levels, made beside the folder and moved in at once.
  std::string deep = "d", staged = dir / "d";
  ASSERT_EQ(mkdir(staged.c_str(), 0755), 0);
  for (int level = 2; level <= 300; level++) {
    deep += "/d";
    ASSERT_EQ(mkdir((dir / deep).c_str(), 0755), 0);
  }
  write_file(dir / (deep + "/bottom.txt"), "at the bottom\n");
  ASSERT_EQ(rename(staged.c_str(), A("d").c_str()), 0);
  const std::string level256 = deep.substr(0, 256 * 2 - 1);
  // Each merge walks the levels one request at a time: under the sanitizers
  // on a loaded machine this took more than the usual step's bound.
  EXPECT_TRUE(eventually([&] { return file_exists(B(level256)); }, 3 * kStepSeconds)) << tail(pair->Log(kB));
  EXPECT_FALSE(file_exists(B(level256 + "/d")));

  write_file(A("note.txt"), "edited after the deep tree arrived\n");
  EXPECT_TRUE(
      eventually([&] { return read_file(B("note.txt")) == "edited after the deep tree arrived\n"; }, kStepSeconds))
      << tail(pair->Log(kB));
  // Counted in the whole log of B once it has ended.
  EXPECT_EQ(pair->Stop(kB, SIGTERM, kShutdownSeconds), 0);
  const std::string log = pair->Log(kB);
  int reported = 0;
  for (size_t at = log.find("(a path of 257 levels)"); at != std::string::npos;
       at = log.find("(a path of 257 levels)", at + 1))
    reported++;
  EXPECT_EQ(reported, 1) << tail(log);
}

}  // namespace
