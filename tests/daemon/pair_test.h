// A test fixture around a daemon pair (sync_pair.h): a fresh folder key of
// its own (`secret`), both daemons stopped when the test ends, paths into either
// folder, the end of a log for failure messages, the check that a step
// converged (and, once both daemons have stopped, that no piece failed its
// hash), and the first steps every two-daemon sync goes through.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    pair = std::make_unique<sync_pair::Pair>(dir, secret);
  }
  // Both daemons stopped; after a test that checked convergence their whole
  // logs show no piece that failed its hash.
  void TearDown() override {
    if (!pair) return;
    pair->Stop(0, SIGTERM);
    pair->Stop(1, SIGTERM);
    if (converged_) ExpectNoFailedHashCheck();
  }
  // After a failure: both daemons stopped and the test's folder (folders,
  // storage, logs) copied to the folder the environment variable names;
  // nothing while it is unset.
  void KeepIfFailed(const char* variable) {
    const char* keep = getenv(variable);
    if (!HasFailure() || !keep || !*keep || !pair) return;
    pair->Stop(0, SIGTERM);
    pair->Stop(1, SIGTERM);
    int status = 0;
    run_command("mkdir -p '" + std::string(keep) + "' && cp -a '" + dir.path() + "/.' '" + keep + "/' 2>&1", &status);
    printf("kept in %s\n", keep);
  }
  std::string A(const std::string& rel) const { return pair->Folder(0) + "/" + rel; }
  std::string B(const std::string& rel) const { return pair->Folder(1) + "/" + rel; }
  static std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

  // Both trees the same within `seconds` (a bound, not a speed target); that
  // no piece failed its hash on either side is checked once both daemons
  // have stopped, when their logs are whole (TearDown).
  void ExpectConverged(const char* step, int seconds = 180) {
    SCOPED_TRACE(step);
    converged_ = true;
    const std::string why = pair->WaitConverged(seconds);
    EXPECT_EQ(why, "") << "A:\n" << tail(pair->Log(0)) << "\nB:\n" << tail(pair->Log(1));
  }
  // No line of either side's log tells of a piece that failed its hash: a
  // check of stopped daemons, whose logs are whole.
  void ExpectNoFailedHashCheck() {
    for (int side : {0, 1}) {
      EXPECT_EQ(pair->Running(side), nullptr) << "the logs of running daemons are not whole yet";
      const std::string log = pair->Log(side);
      const size_t at = log.find("FAILED HASH CHECK");
      EXPECT_EQ(at, std::string::npos) << sync_pair::Pair::Name(side) << ": "
                                       << log.substr(log.rfind('\n', at) + 1, 300);
    }
  }
  // Files, nested folders, an empty file and a link added on A; edits on B;
  // deletions on A that land in B's archive. Each step converges.
  void AddEditDelete() {
    ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(A("docs/deep").c_str(), 0755), 0);
    write_file(A("docs/a.txt"), "first file\n");
    write_file(A("docs/deep/b.bin"), sync_pair::random_bytes(70000, 1));
    write_file(A("empty"), "");
    ASSERT_EQ(chmod(A("docs/deep/b.bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("docs/a.txt", A("link").c_str()), 0);
    ExpectConverged("added on A");

    write_file(B("docs/a.txt"), "first file, edited on B\n");
    write_file(B("docs/deep/b.bin"), sync_pair::random_bytes(90000, 2));
    ExpectConverged("edited on B");

    ASSERT_EQ(unlink(A("docs/a.txt").c_str()), 0);
    ASSERT_EQ(unlink(A("docs/deep/b.bin").c_str()), 0);
    ASSERT_EQ(rmdir(A("docs/deep").c_str()), 0);
    ExpectConverged("deleted on A");
    EXPECT_TRUE(file_exists(B(".sync/Archive/docs/a.txt")));
  }

  TempDir dir;
  const std::string secret = fresh_secret();
  std::unique_ptr<sync_pair::Pair> pair;
  bool converged_ = false;
};
