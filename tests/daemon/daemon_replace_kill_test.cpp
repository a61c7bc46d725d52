// Kill -9 while a receiver puts changed files in place. Two daemons share a
// folder of many small files and one large file; in each round the sender
// (A) changes them all (the small ones rewritten, the large one patched in
// a few places) and, once the receiver (B) has begun replacing them, B is
// killed (the first rounds) or A is (the later rounds), then restarted.
// After each kill every file on B holds its old or its new bytes, never a
// mix, never missing, and no name appears that no device made; each round
// ends with both trees identical, A holding its own latest versions and A's
// archive empty (A only ever changed its own files, so nothing of it may be
// archived). QV_E2E_FULL=1: 2,000 files, a 200 MiB file, 20 receiver and 10
// sender kills; else 80 files, a 2 MiB file, 2 and 1. For hunting a rare
// failure: QV_KILL_SEED=n another random course, QV_KILL_ROUNDS=r,s r receiver
// and s sender kills, QV_KILL_KEEP=dir both folders and logs copied there when
// the test fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;

using sync_pair::full_sizes;
using sync_pair::random_bytes;
using sync_pair::sha1_of_bytes;

struct Sizes {
  int files;
  size_t large;
  int receiver_kills;
  int sender_kills;
  // Bounds on a round's convergence and on the wait for B to begin
  // replacing files, not speed targets.
  int round_seconds;
  int replace_seconds;
};

Sizes sizes() {
  Sizes s = full_sizes() ? Sizes{2000, 200u << 20, 20, 10, 1200, 600} : Sizes{80, 2u << 20, 2, 1, 240, 120};
  if (const char* rounds = getenv("QV_KILL_ROUNDS")) sscanf(rounds, "%d,%d", &s.receiver_kills, &s.sender_kills);
  return s;
}

uint64_t seed() {
  const char* v = getenv("QV_KILL_SEED");
  return v && *v ? strtoull(v, nullptr, 10) : 33;
}

// How many times `text` occurs in `log`.
int count_of(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// The regular files below `root`.
int count_files(const std::string& root) {
  int n = 0;
  for (const auto& [path, node] : sync_pair::snapshot(root, false))
    if (node.type == 'f') n++;
  return n;
}

class DaemonReplaceKillTest : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    if (HasFatalFailure()) return;
    // A download that failed when the sender went away is tried again after
    // seconds, not a minute.
    for (int side : {kA, kB}) pair->SetGlobals(side, ", \"reset_file_error_interval\": 3");
    ASSERT_EQ(mkdir((dir / "stage").c_str(), 0755), 0);
  }

  // A new version of a file on A, put in place by one rename as an editor
  // saves it, so that A never reads a half-written version.
  void Put(const std::string& rel, const std::string& bytes) {
    const std::string staged = dir / "stage/next";
    write_file(staged, bytes);
    ASSERT_EQ(rename(staged.c_str(), A(rel).c_str()), 0) << rel;
    latest[rel] = sha1_of_bytes(bytes);
  }

  // Every file A made is on B with its old or its new bytes, and B shows no
  // other name.
  void ExpectOldOrNew(const std::map<std::string, std::string>& old, const char* when) {
    SCOPED_TRACE(when);
    const sync_pair::Tree tree = sync_pair::snapshot(pair->Folder(kB));
    int shown = 0, at_new = 0;
    for (const auto& [rel, hash] : latest) {
      auto it = tree.find(rel);
      if (it == tree.end()) {
        if (shown++ < 10) ADD_FAILURE() << "missing on B: " << rel;
        continue;
      }
      if (it->second.sha1 == hash) {
        at_new++;
      } else if (it->second.sha1 != old.at(rel)) {
        if (shown++ < 10) ADD_FAILURE() << "neither old nor new bytes on B: " << rel;
      }
    }
    for (const auto& [rel, node] : tree)
      if (node.type != 'd' && !latest.count(rel) && shown++ < 10)
        ADD_FAILURE() << "a name no device made on B: " << rel;
    printf("%s: %d of %zu files at the new version (%.1f s)\n", when, at_new, latest.size(), Elapsed());
    fflush(stdout);
  }

  // Both trees the same, A's files its own latest versions, A's archive
  // empty.
  void ExpectSettled(const char* when) {
    SCOPED_TRACE(when);
    const std::string why = pair->WaitConverged(size.round_seconds);
    EXPECT_EQ(why, "") << "A:\n" << tail(pair->Log(kA)) << "\nB:\n" << tail(pair->Log(kB));
    const sync_pair::Tree tree = sync_pair::snapshot(pair->Folder(kA));
    int shown = 0;
    for (const auto& [rel, hash] : latest) {
      auto it = tree.find(rel);
      if ((it == tree.end() || it->second.sha1 != hash) && shown++ < 10)
        ADD_FAILURE() << "A lost its latest version of " << rel;
    }
    EXPECT_EQ(count_files(A(".sync/Archive")), 0) << "A archived files it never replaced";
    printf("%s: settled (%.1f s)\n", when, Elapsed());
    fflush(stdout);
  }
  void TearDown() override {
    KeepIfFailed("QV_KILL_KEEP");
    PairTest::TearDown();
  }

  // Seconds since the test began (the figures printed).
  double Elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

  const Sizes size = sizes();
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Each file's latest bytes on A (SHA-1).
  std::map<std::string, std::string> latest;
};

TEST_F(DaemonReplaceKillTest, KilledWhileReplacingKeepsEveryFileWhole) {
  std::mt19937_64 rng(seed());
  auto small_name = [](int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"; };
  for (int d = 0; d < 20; d++) ASSERT_EQ(mkdir(A("d" + std::to_string(d)).c_str(), 0755), 0);
  for (int i = 0; i < size.files; i++) Put(small_name(i), random_bytes(512 + rng() % 3584, rng()));
  std::string large = random_bytes(size.large, 1);
  Put("large.bin", large);
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  ExpectSettled("first sync");
  ASSERT_FALSE(HasFailure());

  const int rounds = size.receiver_kills + size.sender_kills;
  for (int round = 0; round < rounds; round++) {
    const bool kill_receiver = round < size.receiver_kills;
    const std::string when =
        std::string(kill_receiver ? "receiver" : "sender") + " killed in round " + std::to_string(round + 1);
    SCOPED_TRACE(when);
    const std::map<std::string, std::string> old = latest;
    const size_t from = pair->LogSize(kB);
    // Small files rewritten whole, the large one patched in a few places.
    for (int i = 0; i < size.files; i++) Put(small_name(i), random_bytes(512 + rng() % 3584, rng()));
    for (int k = 0; k < 8; k++) {
      const size_t at = rng() % (large.size() - 4096);
      const std::string patch = random_bytes(4096, rng());
      large.replace(at, patch.size(), patch);
    }
    Put("large.bin", large);

    // Killed after some of the replacements, a different share each round.
    const int replaced = 1 + static_cast<int>(rng() % static_cast<uint64_t>(size.files / 2));
    pair->WaitForLog(
        kB, [&](const std::string& log) { return count_of(log, "Finished post-download-work") >= replaced; }, from,
        size.replace_seconds);
    const int side = kill_receiver ? kB : kA;
    EXPECT_EQ(pair->Stop(side, SIGKILL), 128 + SIGKILL);
    ExpectOldOrNew(old, when.c_str());
    ASSERT_TRUE(pair->Start(side));
    ExpectSettled(when.c_str());
    if (HasFailure()) break;
  }
  EXPECT_EQ(pair->Stop(kA, SIGTERM), 0);
  EXPECT_EQ(pair->Stop(kB, SIGTERM), 0);
  ExpectNoFailedHashCheck();
  printf("%d small files, a %zu-byte file, %d receiver and %d sender kills\n", size.files, large.size(),
         size.receiver_kills, size.sender_kills);
}

}  // namespace
