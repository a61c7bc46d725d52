// Devices that may not change a folder, on real daemons on 127.0.0.1: A holds
// the read-write key ("D"), B the matching read-only key ("E"), C the
// encrypted key ("F") and D, a reader that joins late, another "E". Files,
// folders and a link written on A arrive on B as they are and on C only
// encrypted: no name or content of them appears in clear anywhere in C's
// folder, database or storage. Changes made on B stay there and are counted;
// with "overwrite_changes" B puts them back (the edit into its archive);
// changes made on C are always put back; and with A stopped the new reader
// gets every file from C alone, byte for byte as A has it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1, kC = 2, kD = 3;
// A bound on each step, not a speed target.
constexpr int kStepSeconds = 180;
constexpr int kShutdownSeconds = 60;

// Marker bytes in every name and every content of the test's files: none of
// them may be readable on the device that holds the folder encrypted.
const std::string kNameMark = "qvmarkname";
const std::string kContentMark = "QVMARKCONTENT-5d3c";

using sync_pair::random_bytes;
using sync_pair::Tree;

std::string v3_secret() {
  uint8_t raw[20];
  ::random_bytes(raw, sizeof raw);
  return "D" + std::string(base32_encode(raw, sizeof raw).c_str());
}

// Every path below `root` (folders too) whose name or bytes hold a marker.
void find_marks(const std::string& root, std::vector<std::string>* found) {
  DIR* dir = opendir(root.c_str());
  if (!dir) return;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string path = root + "/" + name;
    if (name.find(kNameMark) != std::string::npos) found->push_back(path + " (name)");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      find_marks(path, found);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).find(kNameMark) != std::string::npos)
        found->push_back(path + " (link)");
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes = read_file(path);
      if (bytes.find(kNameMark) != std::string::npos || bytes.find(kContentMark) != std::string::npos)
        found->push_back(path + " (bytes)");
    }
  }
  closedir(dir);
}

class DaemonReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    const std::string d = v3_secret();
    auto secret = SyncSecret::Parse(d.c_str());
    ASSERT_TRUE(secret);
    const std::string e = secret->GetReadOnlyText().c_str(), f = secret->GetEncryptedText().c_str();
    devices = std::make_unique<sync_pair::Pair>(dir, std::vector<std::string>{d, e, f, e});
  }
  void TearDown() override {
    for (int side = 0; side < 4; side++) devices->Stop(side, SIGTERM, kShutdownSeconds);
  }
  std::string At(int side, const std::string& rel) const { return devices->Folder(side) + "/" + rel; }
  std::string Logs() const {
    std::string out;
    for (int side = 0; side < 4; side++) {
      const std::string log = devices->Log(side);
      out += "---- " + sync_pair::Pair::Name(side) + "\n" + (log.size() > 5000 ? log.substr(log.size() - 5000) : log);
    }
    return out;
  }
  // No name or content of the test's files is readable below `root`.
  static void ExpectNoMarks(const std::string& root) {
    std::vector<std::string> found;
    find_marks(root, &found);
    EXPECT_TRUE(found.empty()) << found.front();
  }
  // Waits (bounded) until the condition holds.
  template <typename F>
  bool Eventually(F condition, int seconds = kStepSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

  TempDir dir;
  std::unique_ptr<sync_pair::Pair> devices;
};

}  // namespace

TEST_F(DaemonReadersTest, AReaderAndAnEncryptedStoreKeepTheFolderAndANewReaderGetsItFromTheStore) {
  const std::string report = "docs/" + kNameMark + "-report.txt";
  const std::string data = kNameMark + "-data.bin";
  const std::string link = "docs/" + kNameMark + "-link";
  ASSERT_EQ(mkdir(At(kA, "docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At(kA, "docs/" + kNameMark + "-sub").c_str(), 0755), 0);
  write_file(At(kA, report), "the report " + kContentMark + "\n");
  std::string bytes = random_bytes(300000, 42);
  bytes.replace(150000, kContentMark.size(), kContentMark);
  write_file(At(kA, data), bytes);
  write_file(At(kA, "docs/" + kNameMark + "-sub/small.txt"), kContentMark);
  ASSERT_EQ(symlink((kNameMark + "-report.txt").c_str(), At(kA, link).c_str()), 0);
  for (int side : {kA, kB, kC}) ASSERT_TRUE(devices->Start(side)) << sync_pair::Pair::Name(side) << Logs();

  // 1. B gets the folder as it is; C gets every file, encrypted.
  EXPECT_EQ(devices->WaitAlike(kA, kB, kStepSeconds), "") << Logs();
  ASSERT_TRUE(Eventually([&] { return sync_pair::received_files(devices->Folder(kC)) >= 3; })) << Logs();
  const Tree on_a = sync_pair::snapshot(devices->Folder(kA));
  ExpectNoMarks(devices->Folder(kC));

  // 2. An edit and a new file on B stay on B, and B counts the edit; A and C
  // do not change.
  const Tree on_c = sync_pair::snapshot(devices->Folder(kC));
  const std::string edit = "B's own edit, " + kContentMark + " and longer than the report\n";
  write_file(At(kB, report), edit);
  write_file(At(kB, "mine.txt"), "B's own file");
  ASSERT_TRUE(devices->WaitForLog(kB, "1 files changed here are not the folder's", 0, kStepSeconds)) << Logs();
  EXPECT_EQ(read_file(At(kB, report)), edit);
  EXPECT_EQ(read_file(At(kB, "mine.txt")), "B's own file");
  // Long enough for a change to travel, had one been published.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(sync_pair::difference(on_a, sync_pair::snapshot(devices->Folder(kA))), "");
  EXPECT_EQ(sync_pair::difference(on_c, sync_pair::snapshot(devices->Folder(kC))), "");

  // 3. B restarted with overwrite on: the edit is undone and kept in B's
  // archive; the new file stays, unknown to the folder (the whole log of the
  // run that ended never took it in).
  ASSERT_EQ(devices->Stop(kB, SIGTERM, kShutdownSeconds), 0);
  EXPECT_FALSE(contains(devices->Log(kB), "tree path \"mine.txt\""));
  const size_t b_restart = devices->LogSize(kB);
  devices->SetFolderSettings(kB, ", \"overwrite_changes\": true");
  ASSERT_TRUE(devices->Start(kB)) << Logs();
  ASSERT_TRUE(Eventually([&] { return read_file(At(kB, report)) == read_file(At(kA, report)); })) << Logs();
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> kept;
    for (const auto& [path, node] : sync_pair::snapshot(devices->Folder(kB) + "/.sync/Archive"))
      if (node.type == 'f' && read_file(devices->Folder(kB) + "/.sync/Archive/" + path) == edit) kept.push_back(path);
    return !kept.empty();
  })) << Logs();
  EXPECT_EQ(read_file(At(kB, "mine.txt")), "B's own file");
  EXPECT_EQ(sync_pair::difference(on_a, sync_pair::snapshot(devices->Folder(kA))), "");

  // 4. A file edited and a file deleted on C are put back.
  std::string edited, deleted;
  for (const auto& [path, node] : on_c) {
    if (node.type != 'f') continue;
    if (edited.empty())
      edited = path;
    else if (deleted.empty())
      deleted = path;
  }
  ASSERT_FALSE(deleted.empty());
  const std::string edited_bytes = read_file(At(kC, edited)), deleted_bytes = read_file(At(kC, deleted));
  write_file(At(kC, edited), "garbage over the ciphertext");
  ASSERT_EQ(unlink(At(kC, deleted).c_str()), 0);
  EXPECT_TRUE(Eventually([&] {
    return read_file(At(kC, edited)) == edited_bytes && read_file(At(kC, deleted)) == deleted_bytes;
  })) << Logs();

  // 5. With A and B stopped, a new reader gets every file from C alone.
  ASSERT_EQ(devices->Stop(kA, SIGTERM, kShutdownSeconds), 0);
  ASSERT_EQ(devices->Stop(kB, SIGTERM, kShutdownSeconds), 0);
  // B's restarted run did not take its own file in either.
  EXPECT_FALSE(contains(devices->LogFrom(kB, b_restart), "tree path \"mine.txt\""));
  ASSERT_TRUE(devices->Start(kD)) << Logs();
  EXPECT_EQ(devices->WaitAlike(kA, kD, kStepSeconds), "") << Logs();

  // Read once C and D have ended: their logs are whole, and C's storage
  // holds all it will.
  EXPECT_EQ(devices->Stop(kC, SIGTERM, kShutdownSeconds), 0);
  EXPECT_EQ(devices->Stop(kD, SIGTERM, kShutdownSeconds), 0);
  EXPECT_FALSE(contains(devices->Log(kC) + devices->Log(kD), "FAILED HASH CHECK"));
  ExpectNoMarks(devices->Folder(kC));
  ExpectNoMarks(devices->Storage(kC));
}
