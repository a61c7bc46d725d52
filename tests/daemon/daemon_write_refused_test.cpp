// A device that may not write a folder it syncs: the file that cannot be
// made there and the file whose new version cannot take its place are each
// reported with the refusal itself, and each is tried again only after a
// wait that grows with each failure, while the rest of the folder syncs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
// A bound on each wait, not a speed target.
constexpr int kWaitSeconds = 120;

class DaemonWriteRefusedTest : public PairTest {
 protected:
  void TearDown() override {
    KeepIfFailed("QV_WR_KEEP");
    PairTest::TearDown();
    // The folder is opened again so that the test's folder can go.
    chmod(B("locked").c_str(), 0755);
  }
  // Occurrences of `text` in `log` before `end`.
  static int CountBefore(const std::string& log, const std::string& text, size_t end) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos && at < end; at = log.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(DaemonWriteRefusedTest, AFileThatCannotBeWrittenNamesTheRefusalAndWaitsLongerEachTime) {
  // Permission bits do not stop root: then B runs as an unprivileged user.
  const bool as_root = geteuid() == 0;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(A("locked").c_str(), 0755), 0);
  write_file(A("locked/new.txt"), "no room for it on B\n");
  write_file(A("locked/old.txt"), "the newer version, from A\n");
  write_file(A("ok.txt"), "arrives\n");
  // B holds an older version of one file, in a folder it may not write.
  ASSERT_EQ(mkdir(B("locked").c_str(), 0755), 0);
  write_file(B("locked/old.txt"), "old on B\n");
  const time_t hour_ago = time(nullptr) - 3600;
  struct timeval tv[2] = {{hour_ago, 0}, {hour_ago, 0}};
  ASSERT_EQ(utimes(B("locked/old.txt").c_str(), tv), 0);
  ASSERT_EQ(chmod(B("locked").c_str(), 0555), 0);
  if (as_root) {
    for (const std::string& p : {pair->Storage(kB), pair->Folder(kB)}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "syncB.conf").c_str(), 0644), 0);
  }

  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB, 60, [as_root] {
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
  }));

  // Each file is looked at until its third try has begun; the log up to
  // then tells what the first two tries met and how long each wait was.
  const std::string new_path = B("locked/new.txt"), old_path = B("locked/old.txt");
  const std::string new_try = "suffix file check failed for file \"" + new_path + "\"";
  const std::string old_try = "torrent finished \"" + old_path + "\"";
  std::string log;
  size_t new_third = std::string::npos, old_third = std::string::npos;
  auto third = [&](const std::string& line) {
    size_t at = log.find(line);
    for (int i = 0; i < 2 && at != std::string::npos; i++) at = log.find(line, at + 1);
    return at;
  };
  ASSERT_TRUE(pair->WaitForLog(
      kB,
      [&](const std::string& got) {
        log = got;
        new_third = third(new_try);
        old_third = third(old_try);
        return new_third != std::string::npos && old_third != std::string::npos;
      },
      0, kWaitSeconds, 200))
      << tail(log);
  EXPECT_TRUE(eventually([&] { return file_exists(B("ok.txt")); }, kWaitSeconds));

  // The refusal itself, from the step that met it.
  EXPECT_TRUE(contains(log, "Error downloading file " + new_path + ": CheckSuffixFile: Permission denied"))
      << tail(log);
  EXPECT_TRUE(contains(log, "Error downloading file " + old_path + ": ApplyNewFileVersionJob: Permission denied"))
      << tail(log);
  EXPECT_FALSE(contains(log, "No such file or directory"));
  // Two failures before the third try, each reported, the second wait twice
  // the first.
  for (const auto& [path, end] : {std::make_pair(new_path, new_third), std::make_pair(old_path, old_third)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CountBefore(log, "Error downloading file " + path + ":", end), 2);
    EXPECT_EQ(CountBefore(log, "Will try file \"" + path + "\" again in 5 s (failure 1)", end), 1);
    EXPECT_EQ(CountBefore(log, "Will try file \"" + path + "\" again in 10 s (failure 2)", end), 1);
  }
}

}  // namespace
