// A new managed folder made by the sync manager for the device's identity:
// the identity owns it (access, write and authority entries under a new
// root), the path checks refuse as for every folder, and the folder keeps
// its key and list across a start; so does a folder set up from a managed
// key made elsewhere (as the master folder carries one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/ManagedFolderKey.h"
#include "identity/FolderACL.h"
#include "identity/NewManagedFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"

namespace {

using ident_test::user;

// The owner's view of a folder: its key is managed and the list names the
// owner with access, write and authority entries.
void ExpectOwned(SyncFolder& folder, const UserIdentity& owner) {
  ASSERT_EQ(folder.GetKey()->GetKind(), FolderKey::kManaged);
  const auto& key = static_cast<const ManagedFolderKey&>(*folder.GetKey());
  ASSERT_NE(folder.GetAccessList(), nullptr);
  EXPECT_TRUE(key.CanWrite());
  EXPECT_TRUE(folder.IsWritable());
  EXPECT_TRUE(folder.GetAccessList()->HasValidAccess(owner.GetIdBytes()));
  EXPECT_NE(key.FindAccessEntry(), nullptr);
  EXPECT_NE(key.FindWriteEntry(), nullptr);
  ASSERT_NE(key.GetAuthorityCertificate(), nullptr);
  EXPECT_EQ(ACLTable::Key(key.GetAuthorityCertificate()->GetSubjectId()),
            ACLTable::Key(key.GetRootCertificate()->GetSubjectId()));
}

TEST_F(SyncManagerTest, ANewManagedFolderIsOwnedByTheIdentityAndKeepsItsListAcrossAStart) {
  std::shared_ptr<UserIdentity> owner = user(0);
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  for (const char* d : {"full", "made", "carried"}) ASSERT_EQ(mkdir((base + "/" + d).c_str(), 0700), 0);
  write_file(base + "/full/a.txt", "x");
  Vector<uint8_t> made_id, made_hash, carried_hash;
  {
    SyncManager m;
    m.LoadConfig();
    int32_t error = -1;
    EXPECT_EQ(m.TryAddFolder((base + "/made").c_str(), &error, 0, false), nullptr);
    EXPECT_EQ(error, 205);  // no identity yet
    ASSERT_EQ(m.SetIdentity(owner), 0);
    struct Refusal {
      std::string path;
      uint32_t flags;
      int32_t code;
    };
    for (const Refusal& r : {Refusal{"", 0, 100}, Refusal{base + "/full", 0, 105}}) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(m.TryAddFolder(r.path.c_str(), &error, r.flags, false), nullptr);
      EXPECT_EQ(error, r.code);
    }
    SyncFolder* made = m.TryAddFolder((base + "/made").c_str(), &error, 0, false);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(error, 0);
    ExpectOwned(*made, *owner);
    made_id = made->GetShareId();
    made_hash = made->GetAccessList()->GetHash();
    EXPECT_EQ(m.TryAddFolder((base + "/made/").c_str(), &error, 0, false), nullptr);
    EXPECT_EQ(error, 200);
    SyncFolder* over_files = m.TryAddFolder((base + "/full").c_str(), &error, 1, false);
    ASSERT_NE(over_files, nullptr);  // flag 1 confirms the files
    EXPECT_NE(ACLTable::Key(over_files->GetShareId()), ACLTable::Key(made_id));

    // A managed key made elsewhere (the master folder carries one) keeps its
    // list in the folder made from it.
    std::shared_ptr<ManagedFolderKey> key = CreateManagedFolderKey(owner);
    ASSERT_NE(key, nullptr);
    SyncFolder* carried = m.CreateFolder((base + "/carried").c_str(), key, &error, 0, kFolderAccessReadWrite,
                                         kSyncFolderRegular, 77, false);
    ASSERT_NE(carried, nullptr) << error;
    ASSERT_NE(carried->GetAccessList(), nullptr);
    carried_hash = carried->GetAccessList()->GetHash();
    {
      CoreLock lock;
      ASSERT_TRUE(m.SaveConfig());
    }
    m.DoShutdown();
  }
  SyncManager m;
  m.LoadConfig();
  CoreLock lock;
  ASSERT_EQ(m.GetFolders().size(), 3u);
  for (SyncFolder* folder : m.GetFolders()) {
    SCOPED_TRACE(folder->GetPath().c_str());
    ExpectOwned(*folder, *owner);
    if (folder->GetPath() == (base + "/made").c_str()) {
      EXPECT_EQ(ACLTable::Key(folder->GetShareId()), ACLTable::Key(made_id));
      EXPECT_EQ(ACLTable::Key(folder->GetAccessList()->GetHash()), ACLTable::Key(made_hash));
    }
    if (folder->GetId() == 77u) {
      EXPECT_EQ(ACLTable::Key(folder->GetAccessList()->GetHash()), ACLTable::Key(carried_hash));
    }
  }
}

}  // namespace
