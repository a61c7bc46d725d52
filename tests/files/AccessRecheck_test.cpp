// Rechecking a managed folder's versions after its access list changed: the
// versions of the named users that the list no longer lets stand go to the
// archive and leave the tree and the database, a folder stays while it holds
// a version that stands, other users' versions are not looked at (nobody's
// when no user is named), and a job still queued for a removed entry is
// dropped instead of reading it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "crypto/FolderKey.h"
#include "files/ScanJobs.h"
#include "files/SyncFilesController.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/managed_stand_in_key.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

namespace {

std::string user_id(char c) { return std::string(SyncFileEntry::kUserSize, c); }

// The list: every user may write except the revoked ones.
class StandInList : public FolderAccessCheck {
 public:
  bool CheckCertificatesChain(const CertificateChain&) const override { return false; }
  bool HasValidWriteForFile(const SignableEntry& entry) const override {
    return revoked.count(std::string(reinterpret_cast<const char*>(entry.GetUserBytes()), SyncFileEntry::kUserSize)) ==
           0;
  }
  std::set<std::string> revoked;
};

// Completes at once; tells whether it ran or was found outdated.
class ProbeJob : public BaseEntryJob {
 public:
  ProbeJob(SyncFileEntry* entry, std::string* seen) : BaseEntryJob(entry), seen_(seen) {}
  const char* GetName() const override { return "ProbeJob"; }
  uint32_t GetPriority() const override { return 0; }
  int32_t Setup(SyncFilesController*) override {
    *seen_ = "ran";
    return kEntryJobSkip;
  }
  void OnOutdated(SyncFilesController*) override { *seen_ = "outdated"; }

 private:
  std::string* seen_;
};

struct Fixture {
  Fixture() : archive(g_settings.use_synctrash_folder) {
    g_settings.use_synctrash_folder = true;
    key = std::make_shared<ManagedStandInKey>();
    key->access_check = &list;
    h.key = key;
    h.Start();
    c = h.MakeNew();
  }
  ~Fixture() { g_settings.use_synctrash_folder = archive; }
  // Writes the files as `user` and waits until the tree has them.
  void Write(char user, std::initializer_list<const char*> files) {
    key->user = user_id(user);
    std::vector<std::string> added;
    for (const char* name : files) {
      std::string path = h.Path(name);
      create_directories((path.substr(0, path.rfind('/')) + "/").c_str());
      write_file(path, std::string("by ") + user);
      added.push_back(std::string("added ") + name);
    }
    h.Flush();
    ASSERT_TRUE(h.folder.WaitFor(added));
    h.Idle(c.get());
  }
  bool InTree(const char* path) {
    CoreLock lock;
    return c->GetEntryByPath(path) != nullptr;
  }
  bool OnDisk(const char* path) { return ModeOf(h.Path(path)) != -1; }

  bool archive;
  entry_test::ThisDevice device;
  StandInList list;
  std::shared_ptr<ManagedStandInKey> key;
  Harness h;
  std::shared_ptr<SyncFilesController> c;
};

}  // namespace

TEST(RecheckFilesForUsers, RevokedVersionsLeaveTheTreeTheDiskAndTheDatabase) {
  Fixture f;
  f.Write('A', {"a.txt", "mixed/a1.txt", "gone/g.txt"});
  f.Write('B', {"b.txt", "mixed/b1.txt"});
  f.list.revoked = {user_id('A')};

  std::string probe;
  {
    CoreLock lock;
    // Only the named users' versions are looked at: B's still stand, and
    // A's are not among them.
    EXPECT_TRUE(f.c->QueueRecheckFilesForUsers({user_id('B'), user_id('C')}));
  }
  f.h.Idle(f.c.get());
  EXPECT_TRUE(f.InTree("a.txt"));
  EXPECT_TRUE(f.OnDisk("a.txt"));

  {
    CoreLock lock;
    ASSERT_TRUE(f.c->QueueRecheckFilesForUsers({user_id('A')}));
    // Queued behind the recheck for an entry it removes.
    f.c->QueueJob(new ProbeJob(f.c->GetEntryByPath("a.txt"), &probe));
  }
  f.h.Idle(f.c.get());
  EXPECT_EQ(probe, "outdated");

  for (const char* gone : {"a.txt", "mixed/a1.txt", "gone/g.txt", "gone"}) {
    EXPECT_FALSE(f.InTree(gone)) << gone;
    EXPECT_FALSE(f.OnDisk(gone)) << gone;
  }
  // A's folder stays while B's version inside it stands.
  for (const char* kept : {"b.txt", "mixed", "mixed/b1.txt"}) {
    EXPECT_TRUE(f.InTree(kept)) << kept;
    EXPECT_TRUE(f.OnDisk(kept)) << kept;
  }
  EXPECT_EQ(read_file(f.h.Path(".sync/Archive/a.txt")), "by A");
  EXPECT_EQ(read_file(f.h.Path(".sync/Archive/gone/g.txt")), "by A");

  // The database forgot them too.
  BencEntity settings = f.h.SavedSettings(f.c.get());
  f.h.Drop(f.c);
  f.c = f.h.Reload(settings);
  EXPECT_FALSE(f.InTree("a.txt"));
  EXPECT_FALSE(f.InTree("gone/g.txt"));
  EXPECT_TRUE(f.InTree("mixed/b1.txt"));
}

TEST(RecheckFilesForUsers, OnlyAFolderHoldingItsListIsRechecked) {
  Fixture f;
  f.Write('A', {"a.txt"});
  f.list.revoked = {user_id('A')};
  f.key->access_check = nullptr;
  {
    CoreLock lock;
    EXPECT_FALSE(f.c->QueueRecheckFilesForUsers({user_id('A')}));
  }
  f.h.Idle(f.c.get());
  EXPECT_TRUE(f.InTree("a.txt"));
  EXPECT_TRUE(f.OnDisk("a.txt"));
}

TEST(RecheckFilesForUsers, ARecheckNamingNoUserMovesNothing) {
  Fixture f;
  f.Write('A', {"a.txt"});
  f.list.revoked = {user_id('A')};
  LogCapture log;
  {
    CoreLock lock;
    ASSERT_TRUE(f.c->QueueRecheckFilesForUsers({}));
  }
  f.h.Idle(f.c.get());
  // It still goes through its disk work, with nothing to move there.
  EXPECT_EQ(log.Count("Setup entry job \"RecheckFilesForUsersJob\" for path \"\", next state is \"PERFORM\""), 1)
      << log.Text();
  EXPECT_TRUE(f.InTree("a.txt"));
  EXPECT_TRUE(f.OnDisk("a.txt"));
}
