// A new folder's directory checks as a table over scratch folders (policy,
// emptiness with dot-names, read-write and read-only keys, a missing path
// created, a parent that cannot be written as an unprivileged child), and
// the folder defaults of the settings.
#include "sync/FolderSetup.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/DiscoverySettings.h"
#include "sync/FolderHost.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"
#include "tests/common/fs_support.h"

namespace {

// Refuses every path below `refused`.
class PolicyHost : public FolderHost {
 public:
  // Registers itself as the process's folder host for as long as it lives, and the destructor
  // clears that registration, so each test's checks see only the host declared in that test's
  // scope.
  explicit PolicyHost(std::string refused) : refused_(std::move(refused)) { SetFolderHost(this); }
  ~PolicyHost() override { SetFolderHost(nullptr); }
  // The policy check fills in the resolved real path when asked, and refuses any path that begins
  // with the refused prefix. For example, a path of P("refused") + "/new" has the prefix at
  // position 0, so rfind returns 0 and the check returns false.
  bool CheckFolderPathPolicy(const char* path, int32_t, qstring* resolved) const override {
    if (resolved) *resolved = ResolveRealPath(path);
    return std::string(path).rfind(refused_, 0) != 0;
  }
  // The other host answers all allow: no new-folder error, no overlap with another folder, and
  // neither global pause nor stop. This leaves the path policy as the only part of the host that
  // can refuse.
  int32_t CheckNewFolder(const char*, const FolderKey*, int32_t, const SyncFolder*, bool) override { return 0; }
  bool IsPathOfOtherFolder(const qstring&, const SyncFolder*) override { return false; }
  bool IsGloballyPaused() const override { return false; }
  bool IsGloballyStopped() const override { return false; }

 private:
  std::string refused_;
};

class FolderSetupTest : public ScratchDir {};

}  // namespace

TEST_F(FolderSetupTest, DirectoryChecks) {
  // Refuses both the existing "refused" directory and the not-yet-created "refused/new" below it.
  PolicyHost host(P("refused"));
  ASSERT_EQ(mkdir(P("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("dots").c_str(), 0755), 0);
  // "dots" holds only a dot-named file and a dot-named directory, which the table expects to count
  // as empty.
  WriteText(P("dots/.DS_Store"), "x");
  ASSERT_EQ(mkdir(P("dots/.hidden").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("full").c_str(), 0755), 0);
  WriteText(P("full/a.txt"), "x");
  ASSERT_EQ(mkdir(P("refused").c_str(), 0755), 0);
  WriteText(P("plain-file"), "x");

  // The flags are copied onto FolderDirectoryCheck, while error and created hold the expected
  // result.
  struct Case {
    const char* name;
    std::string path;
    bool can_write;
    bool skip_empty;
    bool accept;
    bool invited;
    int32_t error;
    bool created;
  };
  // Rows for "full" show how the flags combine. A read-only key gives NotEmptyOverwrite. An
  // invitation gives NotEmpty even with a read-only key. Setting either skip_empty or accept lets
  // a non-empty folder pass.
  const Case cases[] = {
      {"empty directory", P("empty"), true, false, false, false, 0, false},
      {"only dot-names counts as empty", P("dots"), true, false, false, false, 0, false},
      {"not empty, read-write key", P("full"), true, false, false, false, kFolderErrorNotEmpty, false},
      {"not empty, read-only key", P("full"), false, false, false, false, kFolderErrorNotEmptyOverwrite, false},
      {"not empty, invitation", P("full"), false, false, false, true, kFolderErrorNotEmpty, false},
      {"not empty, confirmed", P("full"), true, false, true, false, 0, false},
      {"not empty, existing content", P("full"), false, true, false, false, 0, false},
      {"policy refuses an existing folder", P("refused"), true, false, false, false, kFolderErrorRestricted, false},
      {"policy refuses a new folder", P("refused/new"), true, false, false, false, kFolderErrorRestricted, false},
      {"missing path is created", P("new/deeper"), true, false, false, false, 0, true},
      {"a file at the path", P("plain-file"), true, false, false, false, kFolderErrorCannotOpen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderDirectoryCheck check;
    // The check is given the normalized path because the created case compares r.path with this
    // same normalization.
    check.path = NormalizeFolderPath(c.path.c_str());
    check.key_can_write = c.can_write;
    check.skip_empty_check = c.skip_empty;
    check.accept_non_empty = c.accept;
    check.invited = c.invited;
    FolderDirectoryResult r = CheckFolderDirectory(check);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.created, c.created);
    if (c.created) {
      EXPECT_TRUE(is_directory(c.path.c_str()));
      EXPECT_EQ(r.path, NormalizeFolderPath(c.path.c_str()));
    }
  }
  // A refused new folder leaves no directory behind.
  EXPECT_FALSE(is_directory(P("refused/new").c_str()));

  // A service folder skips the policy's verdict.
  FolderDirectoryCheck service;
  service.path = NormalizeFolderPath(P("refused").c_str());
  service.service_folder = true;
  EXPECT_EQ(CheckFolderDirectory(service).error, 0);
}

TEST_F(FolderSetupTest, AParentThatCannotBeWrittenIsAPermissionError) {
  // The root must be traversable by the unprivileged child. "locked" (0555) cannot be written, so
  // "new" cannot be made inside it, and "secret" (0700) cannot be listed by another user.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("locked").c_str(), 0555), 0);
  ASSERT_EQ(mkdir(P("secret").c_str(), 0700), 0);
  WriteText(P("secret/a"), "x");
  std::string missing = P("locked/new");
  std::string unreadable = P("secret");
  // The child's return code shows which expectation failed: 1 is the missing path and 2 is the
  // unlistable folder.
  int rc = RunUnprivileged([&] {
    FolderDirectoryCheck check;
    check.path = NormalizeFolderPath(missing.c_str());
    FolderDirectoryResult r = CheckFolderDirectory(check);
    if (r.error != kFolderErrorNoPermission || r.created) return 1;
    // A folder that cannot be listed cannot be checked for emptiness.
    check.path = unreadable.c_str();
    // Skipped if the child still runs as root, since root can list "secret".
    if (geteuid() != 0 && CheckFolderDirectory(check).error != kFolderErrorNoPermission) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(FolderDefaults, KnownHostsAreSplitAtTheLastColonAndAddedOnce) {
  // Only three entries survive. Brackets around "::1" are stripped, and "b:70000 c" and "d:0"
  // yield nothing.
  auto hosts = ParseDefaultKnownHosts("a:1;[::1]:3000;b:70000 c, d:0|e:22");
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], (std::pair<qstring, int32_t>{"a", 1}));
  EXPECT_EQ(hosts[1], (std::pair<qstring, int32_t>{"::1", 3000}));
  EXPECT_EQ(hosts[2], (std::pair<qstring, int32_t>{"e", 22}));

  // Resets the settings on both sides of the test so its folder defaults do not reach other tests.
  Settings::ResetForTest();
  g_settings.folder_defaults_known_hosts = "a:1;[::1]:3000;b:70000";
  g_settings.folder_defaults_use_relay = false;
  g_settings.folder_defaults_delete_to_trash = false;
  DiscoverySettings discovery;
  KnownHosts known;
  // The relay setting is taken from the settings, the tracker keeps its default, and the hosts are
  // written back joined at the last colon.
  EXPECT_FALSE(ApplyFolderDefaults(discovery, known));
  EXPECT_FALSE(discovery.use_relay);
  EXPECT_TRUE(discovery.use_tracker);
  EXPECT_TRUE(known.IsEnabled());
  EXPECT_EQ(known.GetHostStrings(), (std::vector<qstring>{"a:1", "::1:3000"}));
  // A second application leaves the count at 2, so hosts already present are not added again.
  ApplyFolderDefaults(discovery, known);
  EXPECT_EQ(known.Count(), 2);
  Settings::ResetForTest();
}
