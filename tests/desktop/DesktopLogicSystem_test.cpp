// The desktop logic's view of a real core (the action tests' core with a
// plain, a read-only, a selective and a managed folder): what sharing a path
// finds, paths outside entries, and the actions answered end to end.
#include "desktop/DesktopLogicSystem.h"

#include <gtest/gtest.h>

#include "crypto/SyncSecret.h"
#include "desktop/SyncDesktopLogic.h"
#include "tests/DesktopUI/action_folders_support.h"

namespace {

using DesktopSystem = ActionFolders;

TEST_F(DesktopSystem, SharingFindsTheSyncedFolderAndWhatMayBeCopied) {
  DesktopLogicSystem system;
  EXPECT_TRUE(system.IsReady());
  CoreLock lock;
  DesktopShareFolder found;
  EXPECT_FALSE(system.FindShareFolder(Path("elsewhere").c_str(), false, &found));
  EXPECT_FALSE(system.FindShareFolder((Path("plain") + "/sub").c_str(), false, &found)) << "only the folder itself";
  EXPECT_TRUE(system.IsDirectory(Path("elsewhere").c_str()));
  EXPECT_FALSE(system.IsDirectory((Path("plain") + "/none").c_str()));

  struct Row {
    const char* what;
    const char* name;
    bool read_only;
    uint64_t id;
    int32_t refusal;
    bool secret_key;
    qstring key_text;
  };
  const qstring plain_ro = SyncSecret::Parse(plain_key.c_str())->GetReadOnlyText();
  const Row rows[] = {
      {"a plain folder", "plain", false, kPlain, 0, true, plain_key},
      {"its read-only key", "plain", true, kPlain, 0, true, plain_ro},
      {"a managed folder this user owns", "managed", false, kManaged, 0, false, ""},
  };
  for (const Row& row : rows) {
    DesktopShareFolder f;
    ASSERT_TRUE(system.FindShareFolder(Path(row.name).c_str(), row.read_only, &f)) << row.what;
    EXPECT_EQ(f.folder_id, row.id) << row.what;
    EXPECT_EQ(f.refusal, row.refusal) << row.what;
    EXPECT_EQ(f.secret_key, row.secret_key) << row.what;
    EXPECT_EQ(f.key_text, row.key_text) << row.what;
  }
}

TEST_F(DesktopSystem, FileActionsOnPathsWithoutEntries) {
  DesktopLogicSystem system;
  SyncDesktopLogic logic(&system);
  {
    CoreLock lock;
    DesktopEntry entry;
    EXPECT_EQ(system.ResolveEntry("/nowhere/a.txt", &entry), 404);
    // The fixture's folders run no files controller (the daemon's API tests
    // reach an entry and a missing one).
    EXPECT_EQ(system.ResolveEntry((Path("selective") + "/a.txt").c_str(), &entry), 404);
    EXPECT_TRUE(system.FolderState(kSelective).selective);
    EXPECT_FALSE(system.FolderState(kPlain).selective);
  }
  EXPECT_EQ(logic.RemoveSyncFile("/nowhere/a.txt", false), 404);
  EXPECT_EQ(logic.StopDownloadingFile((Path("selective") + "/a.txt").c_str()), 404);
  EXPECT_EQ(logic.SelectiveSyncPath((Path("selective") + "/a.txt").c_str(), true), SyncDesktopLogic::kUnresolved);
  // A synced folder is shared through the share window (off in the headless
  // run); a folder that is not synced goes to the page to be added.
  EXPECT_EQ(logic.ShareFolder(Path("plain").c_str(), false, false), 0);
  EXPECT_EQ(logic.ShareFolder(Path("elsewhere").c_str(), false, false), 0);
  EXPECT_EQ(logic.ShareFolder((Path("plain") + "/none").c_str(), false, false), SyncDesktopLogic::kNotAFolder);
}

}  // namespace
