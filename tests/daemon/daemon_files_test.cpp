// The daemon indexes the folders of its configuration: a folder with a
// read-write key gets its folder object and files controller at start-up,
// its files become entries in the folder database, and "sync.dat" and the
// database come back after an ordered stop and after SIGKILL. A folder with
// a read-only key runs beside the others and takes in no file of its own, and the
// periodic rescan finds what changed while the daemon was not running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "foundation/bencoding.h"
#include "tests/daemon/daemon_support.h"

namespace {

class DaemonFilesTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    secret = fresh_secret();
    key = CreateUnmanagedFolderKey(secret.c_str());
    ASSERT_TRUE(key && key->CanWrite());
    WriteConfig(", \"shared_folders\": [" + loopback_folder(secret, folder) + "]");
  }

  // The folder's dictionary in "sync.dat" (none when the file does not load
  // or holds no folder).
  bool FolderState(BencEntity* state, BencEntity* folder_dict) {
    if (!load_state(storage + "/sync.dat", state)) return false;
    BencEntity* folders = state->get_list("folders");
    if (!folders || folders->list_size() != 1) return false;
    folder_dict->copy_from(*folders->list_at(0));
    return true;
  }
  // The logical paths of the rows of the folder's database (with " (deleted)"
  // after an entry marked deleted when asked); every row must read back as an
  // entry.
  std::vector<std::string> Rows(BencEntity& folder_dict, bool with_state = false) {
    std::vector<std::string> paths;
    std::string db = storage + "/" + text_of(folder_dict, "db_name");
    SyncDb rows(db.c_str());
    EXPECT_EQ(rows.GetError(), 0) << db;
    for (SyncDb::RowIterator it = rows.ForEachFile(); !it.AtEnd(); it.Next()) {
      const uint8_t* bytes;
      size_t length;
      it.GetBlob(0, &bytes, &length);
      SyncFileEntry entry;
      uint8_t h1[20], h2[20];
      bool b1, b2;
      EXPECT_TRUE(SyncFileEntry::Construct(entry, bytes, length, *key, false, h1, &b1, h2, &b2));
      std::string path = entry.GetLogicalPath().c_str();
      if (with_state && entry.GetState() == SyncFileEntry::kDeleted) path += " (deleted)";
      paths.push_back(path);
    }
    return paths;
  }

  std::string folder;
  std::string secret;
  std::shared_ptr<FolderKey> key;
};

}  // namespace

TEST_F(DaemonFilesTest, AConfiguredFolderIsIndexedAndKeptAcrossStopsAndKills) {
  write_file(folder + "/a.txt", "alpha");
  write_file(folder + "/b.txt", std::string(70000, 'b'));
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  write_file(folder + "/sub/c.txt", "gamma");

  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
    // Indexed at start-up: the full scan of a new folder finds what is there.
    ASSERT_TRUE(WaitForLog("tree path \"sub/c.txt\"", 0, 60)) << Log();
    // A file made while it runs, through the watcher.
    write_file(folder + "/live.txt", "written while watched");
    ASSERT_TRUE(WaitForLog("tree path \"live.txt\"", 0, 30)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  BencEntity state, saved;
  ASSERT_TRUE(FolderState(&state, &saved));
  EXPECT_EQ(text_of(saved, "path"), folder);
  ASSERT_NE(saved.get_dict("key"), nullptr);
  EXPECT_EQ(saved.get_int("fc_type", -1), 0);
  EXPECT_EQ(Rows(saved), (std::vector<std::string>{"a.txt", "b.txt", "live.txt", "sub", "sub/c.txt"}));

  // A second run takes the folder from "sync.dat" and its entries from the
  // database; it is killed while it indexes a burst of new files.
  const size_t second_run = Log().size();
  {
    const size_t from = second_run;
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("end reading DB", from)) << Log();
    ASSERT_TRUE(WaitForLog("Core is up", from)) << d.Stderr();
    for (int i = 0; i < 200; i++) write_file(folder + "/burst" + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(WaitForLog("tree path \"burst", from, 30)) << Log();
    d.Signal(SIGKILL);
    ASSERT_EQ(d.Wait(10), 128 + SIGKILL);
  }
  BencEntity after_kill;
  ASSERT_TRUE(FolderState(&state, &after_kill));
  std::vector<std::string> rows = Rows(after_kill);
  for (const char* kept : {"a.txt", "b.txt", "live.txt", "sub", "sub/c.txt"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), kept), rows.end()) << kept;

  // The third run reads whatever was committed and finishes the burst.
  {
    size_t from = Log().size();
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up", from)) << d.Stderr();
    ASSERT_TRUE(WaitForLog("finished periodic scan", from, 60)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  ASSERT_TRUE(FolderState(&state, &saved));
  EXPECT_EQ(Rows(saved).size(), 5u + 200u);
  // Nothing of the first run was hashed again by either later run (read
  // once the last one has ended and its log is whole).
  EXPECT_EQ(Log().find("tf completed for \"" + folder + "/a.txt\"", second_run), std::string::npos);
}

TEST_F(DaemonFilesTest, AFolderWithAReadOnlyKeyRunsBesideTheOtherAndTakesInNothingOfItsOwn) {
  std::string ro_folder = dir / "read-only";
  ASSERT_EQ(mkdir(ro_folder.c_str(), 0755), 0);
  std::string ro_secret = SyncSecret::Parse(SyncSecret::GenerateV2().c_str())->GetReadOnlyText().c_str();
  WriteConfig(", \"shared_folders\": [" + loopback_folder(ro_secret, ro_folder) + ", " +
              loopback_folder(secret, folder) + "]");
  write_file(folder + "/a.txt", "alpha");
  write_file(ro_folder + "/r.txt", "the user's own, never the folder's");
  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
    // Both folders are indexed and watched; the read-only one looks at its
    // files and takes none of them in.
    ASSERT_TRUE(WaitForLog("started periodic scan for \"" + ro_folder + "\"", 0, 60)) << Log();
    ASSERT_TRUE(WaitForLog("tree path \"a.txt\"", 0, 60)) << Log();
    write_file(ro_folder + "/live-ro.txt", "while running");
    write_file(folder + "/live.txt", "while running");
    ASSERT_TRUE(WaitForLog("tree path \"live.txt\"", 0, 30)) << Log();
    ASSERT_TRUE(WaitForLog("fs event for entry \"" + ro_folder + "/live-ro.txt\"", 0, 30)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  EXPECT_FALSE(contains(Log(), "Error while adding folder")) << Log();
  EXPECT_FALSE(contains(Log(), "tree path \"r.txt\"")) << Log();
  EXPECT_FALSE(contains(Log(), "tree path \"live-ro.txt\"")) << Log();
  BencEntity state;
  ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
  BencEntity* folders = state.get_list("folders");
  ASSERT_TRUE(folders && folders->list_size() == 2);
  for (int i = 0; i < 2; i++) {
    BencEntity* f = folders->list_at(i);
    bool ro = text_of(*f, "path") == ro_folder;
    EXPECT_EQ(f->get_int("fc_type", -1), ro ? 1 : 0) << text_of(*f, "path");
  }
}

TEST_F(DaemonFilesTest, ARescanFindsAFileDeletedWhileTheDaemonWasStopped) {
  WriteConfig(", \"folder_rescan_interval\": 2, \"shared_folders\": [" + loopback_folder(secret, folder) + "]");
  write_file(folder + "/kept.txt", "kept");
  write_file(folder + "/gone.txt", "deleted while stopped");
  {
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("tree path \"gone.txt\"", 0, 60)) << Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  ASSERT_EQ(unlink((folder + "/gone.txt").c_str()), 0);
  {
    size_t from = Log().size();
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("processing removal for \"" + folder + "/gone.txt\"", from, 60)) << Log().substr(from);
    // And again once the interval has passed since the last one ended.
    ASSERT_TRUE(WaitForLog("finished trash scan", from, 30)) << Log().substr(from);
    size_t after = Log().find("finished trash scan", from);
    ASSERT_TRUE(WaitForLog("started periodic scan", after, 30)) << Log().substr(from);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  BencEntity state, saved;
  ASSERT_TRUE(FolderState(&state, &saved));
  EXPECT_EQ(Rows(saved, true), (std::vector<std::string>{"gone.txt (deleted)", "kept.txt"}));
}
