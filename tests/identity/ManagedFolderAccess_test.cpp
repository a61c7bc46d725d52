// A managed folder and its access list: the files controller's strategy
// follows this device's own write entry (one that starts later, a busy
// controller, a revocation and its undoing), peers whose user lost access
// are forgotten, the folder hears which users a merge changed, and the
// owner's changes go through the folder's users controller to the folder's
// listeners.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FilesControllerStrategy.h"
#include "identity/FolderUsers.h"
#include "identity/FolderUsersCalls.h"
#include "runtime/ScheduledTask.h"
#include "sync/FolderUsersSeam.h"
#include "tests/identity/acl_fixture.h"
#include "tests/sync/folder_support.h"

namespace {

using namespace acl_test;
using foldertest::Id;

// A write entry that starts at `time`, as a device whose clock runs ahead
// signs one.
class LaterWrite : public WriteACLEntry {
 public:
  LaterWrite(const UserIdentity& user, const X509SyncCertificate& signer, int64_t time) : WriteACLEntry(user, signer) {
    Create(signer, time, false);
  }
};

class AccessFolder : public SyncFolder {
 public:
  ScheduledTask& StrategyTask() { return *change_strategy_task_; }
};

// Records who the user-access events name.
class AccessEvents : public SyncCoreListener {
 public:
  void OnSyncFolderUserAccessChanged(SyncFolder*, const std::shared_ptr<FolderUser>& user, int32_t type) override {
    told.push_back(std::string(reinterpret_cast<const char*>(user->GetId().begin()), size_t(user->GetId().size())) +
                   ":" + std::to_string(type));
  }
  std::vector<std::string> told;
};

std::string Told(int who, int type) { return ACLTable::Key(user(who)->GetIdBytes()) + ":" + std::to_string(type); }

// The creator's list (user 0 owner, user 1 read-only) shared by the test's
// folder (made for one of the users) and the owner's users controller.
class ManagedFolderTest : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    listeners.Add(&access_events, "access");
    InstallFolderUsersCalls();
  }
  void TearDown() override {
    SetFolderUsersCalls(FolderUsersCalls{});
    FolderFixture::TearDown();
  }

  std::shared_ptr<ManagedFolderKey> KeyOf(int who) {
    auto key = std::make_shared<ManagedFolderKey>(user(who), list.root, make_access_cert(*list.root, *user(who)));
    key->SetACL(acl);
    return key;
  }
  std::unique_ptr<AccessFolder> Made(int who) {
    auto f = std::make_unique<AccessFolder>();
    Init(*f, Dir("user" + std::to_string(who)), KeyOf(who));
    EXPECT_EQ(f->GetError(), 0);
    // The folder took the key's list and listens to it.
    {
      CoreLock lock;
      EXPECT_EQ(f->GetAccessList(), acl);
    }
    h.Idle(f->GetFilesController().get());
    return f;
  }
  // The owner (user 0) sets a user's access type, as its own device would.
  bool OwnerSets(int who, int type) {
    CoreLock lock;
    FolderUsersController users(KeyOf(0), acl, nullptr);
    return users.SetUserAccessType(users.FindUser(user(who)->GetIdBytes()), type);
  }
  int Mode(SyncFolder& f) {
    CoreLock lock;
    return f.GetFilesController()->GetStrategy()->GetAccessMode();
  }
  // Moves the clock a second at a time (at most `seconds`) until the
  // folder's strategy has the mode.
  bool ModeWithin(SyncFolder& f, int mode, int seconds) {
    for (int i = 0;; i++) {
      h.Barrier();
      if (Mode(f) == mode) return true;
      if (i == seconds) return false;
      clock.advance_seconds(1);
    }
  }

  FakeClock clock;
  foldertest::OwnId own{Id(0xD1)};
  Folder list;
  std::shared_ptr<FolderACL> acl{std::move(list.acl)};
  AccessEvents access_events;
};

}  // namespace

TEST_F(ManagedFolderTest, TheStrategyFollowsTheOwnWriteEntry) {
  auto f = Made(1);
  EXPECT_EQ(Mode(*f), 1);

  // A write entry that starts a second from now: nothing changes yet, and
  // the task looks again each second.
  {
    CoreLock lock;
    acl->AddEntry(std::make_shared<LaterWrite>(*user(1), *list.root, seconds_clock() + 1));
  }
  h.Barrier();
  EXPECT_EQ(Mode(*f), 1);
  {
    CoreLock lock;
    EXPECT_TRUE(f->StrategyTask().is_scheduled());
  }
  // At its second, the folder may write.
  clock.advance_seconds(1);
  EXPECT_TRUE(ModeWithin(*f, 0, 0));
  {
    CoreLock lock;
    EXPECT_FALSE(f->StrategyTask().is_scheduled());
  }

  // Revoked while a merge's entries are being applied: the change waits for
  // the merge to end, however long that takes.
  {
    CoreLock lock;
    std::vector<std::unique_ptr<SyncFileEntry>> none;
    f->GetFilesController()->OnFilesFromRemote(none, 0, SockAddr());
    ASSERT_TRUE(f->GetFilesController()->IsBusy());
  }
  ASSERT_TRUE(OwnerSets(1, FolderUser::kReadOnly));
  EXPECT_FALSE(ModeWithin(*f, 1, 15));
  {
    CoreLock lock;
    EXPECT_TRUE(f->StrategyTask().is_scheduled());
    f->GetFilesController()->FinishBusy();
  }
  EXPECT_TRUE(ModeWithin(*f, 1, 2));

  // Write access restored: a fresh write entry, and the folder writes again.
  ASSERT_TRUE(OwnerSets(1, FolderUser::kReadWrite));
  EXPECT_TRUE(ModeWithin(*f, 0, 12));
  EXPECT_TRUE(f->IsWritable());
}

// After every change of the list, a reachable peer whose user holds no valid
// access entry (revoked, or never in the list) is forgotten; a peer of a
// user with access and a peer that names no user stay, and every peer's
// task runs to merge the change.
TEST_F(ManagedFolderTest, PeersWhoseUserLostAccessAreForgotten) {
  auto f = Made(0);
  f->Start();
  struct Peer {
    uint8_t id;
    int user;  // -1: names none
  } peers[] = {{0x41, 1}, {0x42, 2}, {0x43, -1}, {0x44, 0}};
  {
    CoreLock lock;
    for (const Peer& p : peers)
      f->OnPeerFound(Id(p.id), SockAddr::parse("127.0.0.1:9"), kTransportTunnel, true, 0x02030007,
                     p.user < 0 ? Vector<uint8_t>() : user(p.user)->GetIdBytes());
  }
  CoreLock lock;
  foldertest::RecordingDiscovery::Calls().clear();
  ASSERT_TRUE(OwnerSets(1, FolderUser::kNone));
  std::set<std::string> removed;
  for (const std::string& call : foldertest::RecordingDiscovery::Calls())
    if (call.rfind("remove", 0) == 0) removed.insert(call);
  EXPECT_EQ(removed, (std::set<std::string>{"remove 41", "remove 42"}));
  for (const Peer& p : peers) {
    std::shared_ptr<SyncPeer> peer = f->FindPeer(Id(p.id));
    ASSERT_TRUE(peer && peer->task);
    EXPECT_EQ(peer->task->reason(), "OnACLChanged") << int(p.id);
  }
}

// Which users a merge changed: their versions are checked again; the own
// user's change also tells the listeners that the folder's permission
// changed and ends the access-revoked error only when the own access is
// valid; other users' changes tell nothing more.
TEST_F(ManagedFolderTest, UsersAMergeChanged) {
  auto f = Made(1);
  struct Row {
    const char* what;
    int changed;
    int own_type;
    bool told;
    int32_t error_after;
  } rows[] = {
      {"another user", 0, FolderUser::kReadOnly, false, kFolderErrorAccessRevoked},
      {"own access granted again", 1, FolderUser::kReadOnly, true, 0},
      {"own access revoked", 1, FolderUser::kNone, true, kFolderErrorAccessRevoked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.own_type != FolderUser::kReadOnly) {
      ASSERT_TRUE(OwnerSets(1, row.own_type));
    }
    CoreLock lock;
    f->GetState().SetError(kFolderErrorAccessRevoked);
    events.Take();
    const auto& controller = f->GetFilesController();
    auto jobs = [&] {
      return controller->RunningJobs() + controller->QueuedJobs(0) + controller->QueuedJobs(1) +
             controller->QueuedJobs(2);
    };
    const size_t before = jobs();
    f->OnACLUsersChanged({ACLTable::Key(user(row.changed)->GetIdBytes())});
    // The changed users' versions are checked again, whoever they are.
    EXPECT_EQ(jobs(), before + 1);
    EXPECT_EQ(events.Count("permission"), row.told ? 1 : 0);
    EXPECT_EQ(f->GetState().GetError(), row.error_after);
    EXPECT_EQ(f->StrategyTask().is_scheduled(), row.told);
  }
}

// The owner's folder hands out its users and sets their access; the event
// goes to the folder's listeners and names the user whose access changed.
// Types outside 1 to 4 and the type a user has change and tell nothing. A
// user's own folder is no owner's, and a plain folder has no users.
TEST_F(ManagedFolderTest, UsersThroughTheFolder) {
  auto owner = Made(0);
  std::shared_ptr<FolderUsersController> users = owner->GetUsersController();
  ASSERT_NE(users, nullptr);
  EXPECT_TRUE(users->IsOwner());
  std::shared_ptr<FolderUser> one = users->FindUser(user(1)->GetIdBytes());
  ASSERT_NE(one, nullptr);
  const struct {
    int type;
    bool acts;
  } rows[] = {{0, false}, {5, false}, {-1, false}, {2, false}, {3, true}, {3, false}, {1, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    access_events.told.clear();
    CoreLock lock;
    EXPECT_EQ(owner->SetUserAccess(one, row.type), row.acts);
    EXPECT_EQ(access_events.told, row.acts ? std::vector<std::string>{Told(1, row.type)} : std::vector<std::string>{});
    if (row.acts) {
      EXPECT_EQ(owner->GetUsersController()->FindUser(user(1)->GetIdBytes())->GetAccessType(), row.type);
    }
  }
  owner.reset();

  auto member = Made(1);
  ASSERT_NE(member->GetUsersController(), nullptr);
  EXPECT_FALSE(member->GetUsersController()->IsOwner());
  CoreLock lock;
  EXPECT_FALSE(member->SetUserAccess(member->GetUsersController()->FindUser(user(0)->GetIdBytes()), 2));

  auto plain = New(Dir("plain"), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  EXPECT_EQ(plain->GetUsersController(), nullptr);
}
