// A folder's invitations with the real inviting and invited sides, two
// folders back to back in one process: the share link a folder generates
// reads back whole (both forms, the size part, a managed folder's type, the
// expiry), the folder made from it asks the inviting folder in its
// identity's name and becomes an ordinary folder with the key it is given,
// or shows the refusal when the approval cannot be used; the waiting side
// survives a restart; a managed folder without an authority certificate
// issues nothing; the invitation a record of the user's keeps becomes a
// live one of the folder; and a folder joined this way enters the user's
// records at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/SockAddr.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/MasterInvite.h"
#include "identity/ShareLink.h"
#include "identity/SlaveInvite.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/fs_support.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/master_folder_support.h"
#include "tests/sync/folder_support.h"

namespace {

using namespace acl_test;

std::shared_ptr<FolderKey> Key(const qstring& text) { return CreateUnmanagedFolderKey(text.c_str()); }

std::string Bytes(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
}

// The outcome events of the folders.
class Outcomes : public SyncCoreListener {
 public:
  void OnRequestApproved(SyncFolder*) override { events.push_back("approved"); }
  void OnRequestRejected(SyncFolder*) override { events.push_back("rejected"); }
  void OnRequestExpired(SyncFolder*) override { events.push_back("expired"); }
  void OnSyncFolderInviteGenerated(SyncFolder*, const std::shared_ptr<MasterInvite>&) override {
    events.push_back("generated");
  }
  std::vector<std::string> events;
};

class InvitationsTest : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    InstallFolderInvitations();
    listeners.Add(&outcomes, "outcomes");
  }
  void TearDown() override {
    SetFolderInvitationsMaker(nullptr);
    FolderFixture::TearDown();
  }

  // An ordinary folder, with its files indexed. The folders of a test
  // stand for different devices: none is entered in this process's running
  // folders, where the invited one would find the inviting one's share.
  std::unique_ptr<SyncFolder> Owner(const std::string& name, std::shared_ptr<FolderKey> key, size_t bytes = 0) {
    auto f = New(Dir(name), std::move(key));
    EXPECT_EQ(f->GetError(), 0);
    if (bytes) {
      std::string path = f->GetPath().c_str();
      WriteText(path + "/a", std::string(bytes, 'x'));
      // The watcher's record of a marker written after the file proves it
      // has seen the file too.
      std::string marker = path + "/.sync/seen";
      EXPECT_EQ(symlink("x", marker.c_str()), 0);
      SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance();
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!scanner->GetWatcher().IsQueued(marker.c_str()) && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
      scanner->GetWatcher().ProcessQueue();
      // The watcher's next quiet second.
      scanner->GetWatcher().ProcessQueue();
      SyncFilesController* c = f->GetFilesController().get();
      EXPECT_TRUE(controller_test::eventually(h, [&] {
        int64_t count = 0, size = 0;
        c->GetDownloadedFilesStats(&count, &size);
        return size == static_cast<int64_t>(bytes);
      }));
    }
    h.Idle(f->GetFilesController().get());
    return f;
  }
  // The folder a share link makes, asking in `who`'s name.
  std::unique_ptr<SyncFolder> FromLink(const qstring& link, const std::string& name, int who) {
    ShareLink parsed(link);
    EXPECT_TRUE(parsed.IsValid()) << link.c_str();
    InvitedFolderParams params;
    params.invite_key = parsed.invite_key();
    params.share = parsed.folder_id();
    params.valid_till = parsed.ttl();
    params.master_peer = parsed.peer_id();
    params.identity = user(who);
    auto f = std::make_unique<SyncFolder>();
    std::string path = h.dir / name;
    CoreLock lock;
    f->InitInvited(qstring(path.c_str()), qstring(path.c_str()), params, listeners, false);
    return f;
  }
  static FolderInvitationsImpl& Of(SyncFolder& f) {
    return dynamic_cast<FolderInvitationsImpl&>(*f.EnsureInvitations());
  }
  // The invited folder asks the inviting one, in its identity's name, and
  // takes the answer.
  void AskAndAnswer(SyncFolder& inviting, SyncFolder& invited, int who) {
    CoreLock lock;
    ASSERT_FALSE(Of(inviting).issued().empty());
    ASSERT_NE(Of(invited).waiting(), nullptr);
    BencEntity request;
    request.init_dict();
    request.set_string("m", "get_access");
    BencEntity identity = ident_test::stored(*user(who), false);
    request.insert("identity", identity);
    BencEntity reply;
    SockAddr from = SockAddr::parse("127.0.0.1:4000");
    Of(inviting).issued().back()->HandleGetAccess(request, reply, from);
    ASSERT_TRUE(reply.is_dict());
    std::shared_ptr<SlaveInvite> waiting = Of(invited).waiting();
    waiting->HandleReply(reply, from);
  }
  static std::string Saved(SyncFolder& f) {
    SyncSerializer out(1024);
    CoreLock lock;
    EXPECT_TRUE(f.SaveDictionary(out));
    return std::string(out.data(), static_cast<size_t>(out.length()));
  }
  std::unique_ptr<SyncFolder> Loaded(const std::string& bytes) {
    BencEntity dict;
    EXPECT_TRUE(dict.parse(bytes.data(), bytes.data() + bytes.size()));
    auto f = std::make_unique<SyncFolder>();
    EXPECT_TRUE(f->Load(dict, listeners, bytes)) << bytes;
    return f;
  }

  AccessRequestController requests;
  Outcomes outcomes;
};

}  // namespace

TEST_F(InvitationsTest, AGeneratedLinkReadsBackWhole) {
  g_settings.share_link_server = "https://links.example/";
  auto empty = Owner("Empty Folder", Key(SyncSecret::GenerateV2()));
  auto small = Owner("small", Key(SyncSecret::GenerateV2()), 900);
  auto larger = Owner("larger", Key(SyncSecret::GenerateV2()), 1500);

  struct Case {
    const char* name;
    SyncFolder* folder;
    bool app_form;
    int64_t expiry;
    uint64_t size;
    const char* size_text;
  };
  const Case cases[] = {
      {"empty, app form", empty.get(), true, 0, 0, "0"}, {"empty, web form", empty.get(), false, 0, 0, "0"},
      {"900 bytes", small.get(), true, 0, 1000, "1E3"},  {"1500 bytes", larger.get(), false, 0, 1500, "15E2"},
      {"a day", empty.get(), true, 86400, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.events.clear();
    size_t before = Of(*c.folder).IssuedCount();
    qstring link = c.folder->GenerateLink(3, c.expiry, 0, 0, c.app_form, 0);
    ASSERT_FALSE(link.empty());
    std::string text(link.c_str());
    EXPECT_EQ(text.rfind(c.app_form ? "qvsync://f=" : "https://links.example/#f=", 0), 0u) << text;
    ShareLink parsed(link);
    ASSERT_TRUE(parsed.IsValid()) << text;
    EXPECT_EQ(std::string(parsed.name().c_str()), std::string(c.folder->GetName().c_str()));
    EXPECT_EQ(parsed.size(), c.size);
    EXPECT_EQ(std::string(parsed.size_text().c_str()), c.size_text);
    EXPECT_EQ(parsed.type(), ShareLink::kTypeUnmanaged);
    EXPECT_EQ(Bytes(parsed.folder_id()), Bytes(c.folder->GetShareId()));
    // The link carries the key of the invitation the folder now answers.
    ASSERT_EQ(Of(*c.folder).IssuedCount(), before + 1);
    EXPECT_EQ(std::string(parsed.invite_key().c_str()),
              std::string(Of(*c.folder).issued().back()->GetKeyText().c_str()));
    // The invited side may only reach it through the push proxy: the
    // invitation polls the proxy whenever one is set.
    EXPECT_TRUE(Of(*c.folder).issued().back()->use_mobile_proxy());
    if (c.expiry) {
      EXPECT_NEAR(static_cast<double>(parsed.ttl()), static_cast<double>(seconds_clock() + c.expiry), 2);
    } else {
      EXPECT_EQ(parsed.ttl(), 0);
    }
    EXPECT_EQ(outcomes.events, std::vector<std::string>{"generated"});
  }

  // Without a link server the web form is off and nothing is issued.
  g_settings.share_link_server = "";
  size_t before = Of(*empty).IssuedCount();
  EXPECT_TRUE(empty->GenerateLink(3, 0, 0, 0, false, 0).empty());
  EXPECT_EQ(Of(*empty).IssuedCount(), before);
  // Approval of new users needs the user's master folder.
  EXPECT_TRUE(empty->GenerateLink(3, 0, 0, 1, true, 0).empty());
  EXPECT_EQ(Of(*empty).IssuedCount(), before);
}

TEST_F(InvitationsTest, AManagedFolderIssuesOnlyWithAnAuthorityCertificate) {
  foldertest::OwnId own{foldertest::Id(0xD1)};
  Folder list;
  std::shared_ptr<FolderACL> acl{std::move(list.acl)};
  auto key_of = [&](int who) {
    auto key = std::make_shared<ManagedFolderKey>(user(who), list.root, make_access_cert(*list.root, *user(who)));
    key->SetACL(acl);
    return key;
  };
  auto owner = Owner("owned", key_of(0));
  qstring link = owner->GenerateLink(2, 0, 0, 0, true, 0);
  ShareLink parsed(link);
  ASSERT_TRUE(parsed.IsValid()) << link.c_str();
  EXPECT_EQ(parsed.type(), ShareLink::kTypeManaged);

  // A user without an authority certificate can grant nothing: no link, no
  // invitation taken from a record, and none kept at the next tick.
  auto member = Owner("member", key_of(1));
  EXPECT_FALSE(member->CanIssueInvitations());
  EXPECT_TRUE(member->GenerateLink(2, 0, 0, 0, true, 0).empty());
  BencEntity stored;
  stored.init_dict();
  {
    CoreLock lock;
    ASSERT_TRUE(Of(*owner).issued().back()->Save(stored));
  }
  std::shared_ptr<MasterInvite> record = MakeRecordInvite(*member, stored);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(member->AddMasterInvite(record));
  EXPECT_EQ(Of(*member).IssuedCount(), 0u);
}

TEST_F(InvitationsTest, TheInvitedFolderTakesTheKeyItIsGiven) {
  auto alice = Owner("alice", Key(SyncSecret::GenerateV2()));
  qstring link = alice->GenerateLink(3, 0, 0, 0, true, 0);
  auto bob = FromLink(link, "bob", 1);
  ASSERT_EQ(bob->GetError(), 0);
  EXPECT_TRUE(bob->IsWaitingForInvitation());
  EXPECT_EQ(std::string(bob->GetStatusText().c_str()), "Waiting for connection");

  // The waiting folder outlives a restart with its invitation.
  std::string waiting = Saved(*bob);
  bob.reset();
  bob = Loaded(waiting);
  {
    CoreLock lock;
    bob->Start();
  }
  ASSERT_NE(Of(*bob).waiting(), nullptr);
  EXPECT_EQ(Of(*bob).WaitingState(), SlaveInvite::kWaiting);

  outcomes.events.clear();
  AskAndAnswer(*alice, *bob, 1);
  EXPECT_FALSE(bob->IsWaitingForInvitation());
  EXPECT_EQ(Bytes(bob->GetShareId()), Bytes(alice->GetShareId()));
  EXPECT_TRUE(bob->IsWritable());
  EXPECT_NE(bob->GetFilesController(), nullptr);
  EXPECT_EQ(outcomes.events, std::vector<std::string>{"approved"});
  // The invitation is dropped at the next tick; the folder is an ordinary
  // one from now on, also after a restart.
  {
    CoreLock lock;
    bob->SecondsTick();
  }
  std::string bytes = Saved(*bob);
  EXPECT_EQ(bytes.find("6:invite"), std::string::npos) << bytes;
  bob.reset();
  auto again = Loaded(bytes);
  EXPECT_NE(again->GetFilesController(), nullptr);
  EXPECT_EQ(Bytes(again->GetShareId()), Bytes(alice->GetShareId()));
}

TEST_F(InvitationsTest, AnApprovalThatCannotBeUsedShowsAsARefusal) {
  // A read-only folder cannot hand over a read-write key: the reply carries
  // none the invited side can use.
  qstring rw = SyncSecret::GenerateV2();
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(rw.c_str());
  auto reader = Owner("reader", Key(secret->GetReadOnlyText()));
  qstring link = reader->GenerateLink(3, 0, 0, 0, true, 0);
  auto bob = FromLink(link, "bob", 1);
  ASSERT_EQ(bob->GetError(), 0);
  outcomes.events.clear();
  AskAndAnswer(*reader, *bob, 1);
  EXPECT_TRUE(bob->IsWaitingForInvitation());
  EXPECT_EQ(std::string(bob->GetStatusText().c_str()), "Access to folder rejected");
  EXPECT_EQ(outcomes.events, std::vector<std::string>{"rejected"});

  // It stays so through a restart and its starts, and stops looking.
  std::string bytes = Saved(*bob);
  bob.reset();
  auto again = Loaded(bytes);
  {
    CoreLock lock;
    again->Start();
    again->SecondsTick();
  }
  EXPECT_EQ(std::string(again->GetStatusText().c_str()), "Access to folder rejected");
  EXPECT_FALSE(Of(*again).waiting()->started());
}

// A folder joined through a share link on a device of the user's enters the
// user's records the moment its key arrives (it held only the invitation key
// when it was added), whether the master folder started before the folder
// was made or after, while it waited.
TEST_F(InvitationsTest, AFolderJoinedThroughAnInvitationEntersTheUsersRecords) {
  for (const bool master_first : {true, false}) {
    SCOPED_TRACE(master_first ? "master folder first" : "waiting folder first");
    auto alice = Owner(master_first ? "alice1" : "alice2", Key(SyncSecret::GenerateV2()));
    qstring link = alice->GenerateLink(3, 0, 0, 0, true, 0);
    md_test::Device device(1, SyncSecret::GenerateMaster());
    if (master_first) listeners.Add(&device.Start(), "master");
    auto bob = FromLink(link, master_first ? "bob1" : "bob2", 1);
    ASSERT_EQ(bob->GetError(), 0);
    if (!master_first) {
      device.folders.push_back(bob.get());
      device.Start();
    }
    md_test::TestMaster& master = *device.master;
    {
      CoreLock lock;
      EXPECT_EQ(master.FindFolderInfoByShareId(alice->GetShareId()), nullptr);
    }
    AskAndAnswer(*alice, *bob, 1);
    {
      CoreLock lock;
      const MdFolderInfo* record = master.FindFolderInfoByShareId(alice->GetShareId());
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->id, static_cast<int64_t>(bob->GetId()));
      const MdFolderMode* mode = master.GetCurrentDevice()->FindFolderMode(record->id);
      ASSERT_NE(mode, nullptr);
      EXPECT_TRUE(mode->added);
    }
    listeners.Remove(&master);
    std::erase(device.folders, bob.get());
  }
}
