// A managed folder in the state file: its key and signed access list come
// back on the next start for the same identity, a list that fails to save
// leaves the folder as it was last saved, and a state file of a version that
// kept no identity register fills it with the users the lists admit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "identity/FolderACL.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "tests/common/bencoded.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/acl_fixture.h"

namespace {

using namespace acl_test;

// The folder's list, whose save can be made to fail.
class FailingList : public StoredAccessList {
 public:
  explicit FailingList(std::shared_ptr<FolderACL> acl) : acl_(std::move(acl)) {}
  bool fail = false;
  bool Save(BencEntity& dict) const override {
    if (fail) {
      dict.set_string("entries", "half");  // a part written, then the failure
      return false;
    }
    return acl_->Save(dict);
  }
  Vector<uint8_t> GetHash() const override { return acl_->GetHash(); }
  bool HasValidAccess(const Vector<uint8_t>& user) const override { return acl_->HasValidAccess(user); }
  void GetNodes(BencEntity& list) const override { acl_->GetNodes(list); }
  void CompareNodes(const BencEntity& nodes, std::vector<Vector<uint8_t>>& wanted, BencEntity& to_send) const override {
    acl_->CompareNodes(nodes, wanted, to_send);
  }
  void GetEntries(const BencEntity& ids, BencEntity& out) const override { acl_->GetEntries(ids, out); }
  bool ProcessEntries(const BencEntity& entries, bool requester, BencEntity& newer) override {
    return acl_->ProcessEntries(entries, requester, newer);
  }
  void SetListener(FolderACLListener* listener) override { acl_->SetListener(listener); }

 private:
  std::shared_ptr<FolderACL> acl_;
};

TEST_F(SyncManagerTest, AManagedFolderComesBackWithItsKeyAndItsLastSavedList) {
  std::shared_ptr<UserIdentity> owner = user(0);
  const std::string path = std::string(ResolveRealPath(dir.path().c_str()).c_str()) + "/managed";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  Vector<uint8_t> share_id, saved_hash;
  {
    SyncManager m;
    m.LoadConfig();
    ASSERT_EQ(m.SetIdentity(owner), 0);
    Folder made;  // the creator's list, with user 1 read-only
    auto acl = std::shared_ptr<FolderACL>(std::move(made.acl));
    auto key = std::make_shared<ManagedFolderKey>(owner, made.root, make_access_cert(*made.root, *owner));
    key->SetACL(acl);
    ASSERT_TRUE(key->IsValid());
    share_id = key->GetShareId();
    auto list = std::make_shared<FailingList>(acl);
    CoreLock lock;
    auto* folder = new SyncFolder(NormalizeFolderPath(path.c_str()).c_str(), key, kFolderAccessReadWrite, 31);
    folder->SetAccessList(list);
    m.AddFolderToList(folder);
    ASSERT_TRUE(m.SaveConfig());
    saved_hash = acl->GetHash();
    // A change the failing save never gets to write.
    acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(2)), *made.root, 0));
    ASSERT_NE(ACLTable::Key(acl->GetHash()), ACLTable::Key(saved_hash));
    list->fail = true;
    ASSERT_TRUE(m.SaveConfig());
    m.DoShutdown();
  }
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    ASSERT_EQ(m.GetFolders().size(), 1u);
    SyncFolder* folder = m.GetFolders()[0];
    EXPECT_EQ(folder->GetId(), 31u);
    ASSERT_EQ(folder->GetKey()->GetKind(), FolderKey::kManaged);
    EXPECT_EQ(ACLTable::Key(folder->GetKey()->GetShareId()), ACLTable::Key(share_id));
    ASSERT_NE(folder->GetAccessList(), nullptr);
    EXPECT_EQ(ACLTable::Key(folder->GetAccessList()->GetHash()), ACLTable::Key(saved_hash));
    // The list is the key's: the owner's write entry lets it write.
    EXPECT_TRUE(folder->GetKey()->CanWrite());
    EXPECT_TRUE(folder->GetAccessList()->HasValidAccess(user(1)->GetIdBytes()));
    EXPECT_FALSE(folder->GetAccessList()->HasValidAccess(user(2)->GetIdBytes()));
    ASSERT_TRUE(m.SaveConfig());
  }
}

TEST_F(SyncManagerTest, AnUpgradeFromBeforeTheIdentityRegisterAddsTheUsersOfEveryList) {
  std::shared_ptr<UserIdentity> owner = user(0);
  const std::string root = ResolveRealPath(dir.path().c_str()).c_str();
  const std::string path = root + "/managed", master = root + "/.SyncUser1700000000";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(master.c_str(), 0700), 0);
  {
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    ASSERT_TRUE(m.SaveConfig());
  }
  // The master folder, which keeps the register, as the state's only folder.
  BencEntity state = ReadState(state_path);
  ASSERT_TRUE(state.is_dict());
  state.erase("folders");
  BencEntity* stored = state.set_list("folders")->list_append_dict();
  stored->set_int64("folder_id", 77);
  stored->set_int("folder_type", 1);
  stored->set_string("path", master.c_str());
  stored->set_dict("key")->set_string("secret", SyncSecret::GenerateMaster().c_str());
  WriteBytes(state_path, bencoded(state));
  {
    SyncManager m;
    m.LoadConfig();
    ASSERT_EQ(m.SetIdentity(owner), 0);
    Folder made;  // the owner and user 1 hold access entries
    auto acl = std::shared_ptr<FolderACL>(std::move(made.acl));
    auto key = std::make_shared<ManagedFolderKey>(owner, made.root, make_access_cert(*made.root, *owner));
    key->SetACL(acl);
    CoreLock lock;
    ASSERT_NE(m.GetIdentityDB(), nullptr);
    auto* folder = new SyncFolder(NormalizeFolderPath(path.c_str()).c_str(), key, kFolderAccessReadWrite, 31);
    folder->SetAccessList(acl);
    m.AddFolderToList(folder);
    EXPECT_EQ(m.GetIdentityDB()->FindIdentity(user(1)->GetIdBytes(), false), nullptr);
    ASSERT_TRUE(m.SaveConfig());
    m.DoShutdown();
  }
  // Saved by a version from before the register.
  state = ReadState(state_path);
  state.erase("version");
  state.set_string("version", "2.1.0");
  WriteBytes(state_path, bencoded(state));

  SyncManager m;
  m.LoadConfig();
  CoreLock lock;
  IdentityDB* db = m.GetIdentityDB();
  ASSERT_NE(db, nullptr);

  EXPECT_NE(db->FindIdentity(user(1)->GetIdBytes(), false), nullptr);
  EXPECT_NE(db->FindIdentity(owner->GetIdBytes(), false), nullptr);
  EXPECT_EQ(db->FindIdentity(user(2)->GetIdBytes(), false), nullptr);
}

}  // namespace
