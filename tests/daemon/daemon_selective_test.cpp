// A selective folder between real daemons on 127.0.0.1: A keeps the whole
// folder, B's folder is switched to selective in its stored state while B is
// stopped. A's new files appear on B as placeholders named with their
// suffixes, folders as folders; a placeholder deleted on B deletes the file
// on A (into A's archive); a placeholder renamed on B renames the file on A;
// a file B held before the switch, deleted on B, becomes a placeholder there
// and stays on A; with placeholders switched off, A's new files leave no
// trace on B; and files selected through the API just before B is killed
// are still selected after its restart, and arrive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/common/file_io.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;
// A bound on each step, not a speed target.
constexpr int kStepSeconds = 120;

bool is_empty_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

class DaemonSelectiveTest : public PairTest {
 protected:
  // B stopped, its stored folder made selective (or not), B started again.
  void SetSelective(bool on) {
    ASSERT_EQ(pair->Stop(kB, SIGTERM, 60), 0);
    const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/tests/selective_state";
    const std::string command = tool + " '" + pair->Storage(kB) + "' '" + pair->Folder(kB) + "' " + (on ? "1" : "0");
    ASSERT_EQ(system(command.c_str()), 0) << command;
    // The web port of this run, not the last one's.
    unlink((pair->Storage(kB) + "/http.port").c_str());
    ASSERT_TRUE(pair->Start(kB)) << tail(pair->Log(kB));
  }
  std::string Logs() const { return "---- A\n" + tail(pair->Log(kA)) + "---- B\n" + tail(pair->Log(kB)); }
  // Waits (bounded) until the condition holds.
  bool Eventually(const std::function<bool()>& condition) { return eventually(condition, kStepSeconds, 200); }
  // Whether A's archive holds a file of these bytes.
  bool ArchivedOnA(const std::string& bytes) const {
    const std::string archive = pair->Folder(kA) + "/.sync/Archive";
    for (const auto& [path, node] : sync_pair::snapshot(archive))
      if (node.type == 'f' && read_file(archive + "/" + path) == bytes) return true;
    return false;
  }
};

}  // namespace

TEST_F(DaemonSelectiveTest, PlaceholdersOnASelectiveDeviceStandForTheFolderFiles) {
  write_file(A("before.txt"), "held by both before the switch");
  ASSERT_TRUE(pair->Start(kA)) << Logs();
  ASSERT_TRUE(pair->Start(kB)) << Logs();
  ASSERT_EQ(pair->WaitAlike(kA, kB, kStepSeconds), "") << Logs();
  SetSelective(true);

  // 1. New files of A: placeholders with their suffixes; a folder is real.
  ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
  write_file(A("docs/report.pdf"), "the report's bytes");
  write_file(A("notes.txt"), "the notes");
  write_file(A("gone.txt"), "to be deleted from B");
  ASSERT_TRUE(Eventually([&] {
    return is_empty_file(B("docs/report.pdf.qvsf")) && is_empty_file(B("notes.txt.qvsd")) &&
           is_empty_file(B("gone.txt.qvsd"));
  })) << Logs();
  struct stat st;
  EXPECT_EQ(stat(B("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* rel : {"docs/report.pdf", "notes.txt", "gone.txt"}) EXPECT_FALSE(file_exists(B(rel))) << rel;

  // 2. A placeholder deleted on B deletes the file on A, kept in A's archive.
  ASSERT_EQ(unlink(B("gone.txt.qvsd").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return !file_exists(A("gone.txt")); })) << Logs();
  EXPECT_TRUE(Eventually([&] { return ArchivedOnA("to be deleted from B"); })) << Logs();

  // 3. A placeholder renamed on B renames the file on A.
  ASSERT_EQ(rename(B("notes.txt.qvsd").c_str(), B("minutes.txt.qvsd").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return read_file(A("minutes.txt")) == "the notes" && !file_exists(A("notes.txt")); }))
      << Logs();

  // 4. A file B held before the switch, deleted on B: a placeholder there,
  // still on A once a later file has travelled.
  ASSERT_EQ(unlink(B("before.txt").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return is_empty_file(B("before.txt.qvsd")); })) << Logs();
  write_file(A("later.txt"), "after the deletion");
  ASSERT_TRUE(Eventually([&] { return is_empty_file(B("later.txt.qvsd")); })) << Logs();
  EXPECT_EQ(read_file(A("before.txt")), "held by both before the switch");
}

TEST_F(DaemonSelectiveTest, WithoutPlaceholdersNewFilesLeaveNoTrace) {
  pair->SetGlobals(kB, ", \"enable_placeholders\": false");
  ASSERT_TRUE(pair->Start(kA)) << Logs();
  ASSERT_TRUE(pair->Start(kB)) << Logs();
  SetSelective(true);
  ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
  write_file(A("docs/report.pdf"), "the report's bytes");
  write_file(A("notes.txt"), "the notes");
  // B knows of them (its log names them), yet nothing of them is on its disk.
  ASSERT_TRUE(pair->WaitForLog(kB, "docs/report.pdf", 0, kStepSeconds)) << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(sync_pair::snapshot(pair->Folder(kB)).size(), 0u) << Logs();
}

TEST_F(DaemonSelectiveTest, ASelectionAnsweredJustBeforeAKillIsKept) {
  pair->SetWebui(kB, kApiWebui);
  ASSERT_TRUE(pair->Start(kA)) << Logs();
  ASSERT_TRUE(pair->Start(kB)) << Logs();
  SetSelective(true);
  write_file(A("first.txt"), "the first file selected");
  write_file(A("wanted.txt"), "selected right after it");
  ASSERT_TRUE(Eventually([&] { return file_exists(B("first.txt.qvsd")) && file_exists(B("wanted.txt.qvsd")); }))
      << Logs();
  // With A away, nothing selected can arrive before the kill.
  ASSERT_EQ(pair->Stop(kA, SIGTERM, 60), 0);
  ApiClient b(pair->Storage(kB), dir / "jarB");
  ASSERT_TRUE(b.Connect());
  const std::string files = "/api/v2/folders/" + share_id_hex(secret) + "/files/";
  // Two selections in a row: the second comes within moments of the first
  // one's write to the database.
  for (const char* id : {"L2ZpcnN0LnR4dA", "L3dhbnRlZC50eHQ"}) {
    ApiClient::Answer got = b.Ask("PUT", files + id + "?download=true");
    ASSERT_EQ(got.code, 200) << got.body;
    EXPECT_EQ(member(got.data(), "download"), "true");
  }
  EXPECT_EQ(pair->Stop(kB, SIGKILL), 128 + SIGKILL);

  ASSERT_TRUE(pair->Start(kB)) << Logs();
  ASSERT_TRUE(pair->Start(kA)) << Logs();
  EXPECT_TRUE(Eventually([&] {
    return read_file(B("first.txt")) == "the first file selected" &&
           read_file(B("wanted.txt")) == "selected right after it";
  })) << Logs();
}
