// The folder's side of its invitations over a scripted set of invitations:
// a folder made from a share link (directory checks, the invitation key,
// no invitation maker), a waiting folder that survives save, load and start
// in every state of its invitation and shows that state, the key that
// arrives turning it into a running folder (and the keys it refuses), and
// what a managed folder without an authority certificate may not issue.
#include "sync/FolderInvitations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FileUtil.h"
#include "foundation/SyncSerializer.h"
#include "runtime/CoreLock.h"
#include "runtime/StateSaveRequest.h"
#include "sync/FolderRegistry.h"
#include "sync/KnownHosts.h"
#include "sync/SyncFolder.h"
#include "tests/common/fs_support.h"
#include "tests/sync/folder_support.h"

namespace {

// What the folder asked of its invitations, and what they answer. One
// script serves every folder of a test.
struct Script {
  std::vector<std::string> calls;
  int32_t state = 5;    // of the waiting invitation a folder loads or makes
  bool wait_ok = true;  // Wait accepts the invitation
  bool save_ok = true;  // the waiting invitation writes itself
  qstring link = "qvsync://f=x";
};
Script* g_script = nullptr;

class ScriptedInvitations : public FolderInvitations {
 public:
  void Load(const BencEntity& invites, const BencEntity& invite) override {
    Call(std::string("load ") + std::to_string(invites.is_list() ? invites.list_size() : -1) +
         (invite.is_dict() ? " waiting" : ""));
    if (invite.is_dict()) {
      waiting_ = true;
      state_ = static_cast<int32_t>(invite.find("state") ? invite.find("state")->as_int64() : 0);
    }
  }
  bool SaveIssued(BencEntity& list) override {
    for (int i = 0; i < issued_; i++) list.list_append_dict()->set_int("n", i);
    return true;
  }
  bool HasWaiting() const override { return waiting_; }
  bool SaveWaiting(SyncSerializer& out) override {
    // Keys in an order of their own, which the folder must keep.
    out.WriteRaw("d5:state");
    out.WriteInt64(state_);
    out.WriteRaw("1:ai1ee");
    return g_script->save_ok;
  }
  void Start() override { Call("start"); }
  void Stop() override { Call("stop"); }
  void ExpireIssued(bool all) override { Call(all ? "expire all" : "expire"); }
  void TickWaiting(KnownHosts&) override {}
  void TickIssued(KnownHosts&) override {}
  bool AddIssued(const std::shared_ptr<MasterInvite>&) override {
    issued_++;
    return true;
  }
  size_t IssuedCount() const override { return static_cast<size_t>(issued_); }
  bool Wait(const InvitedFolderParams& params) override {
    Call("wait " + std::string(params.invite_key.c_str()).substr(0, 1));
    waiting_ = g_script->wait_ok;
    state_ = g_script->state;
    return g_script->wait_ok;
  }
  int32_t WaitingState() const override { return waiting_ ? state_ : -1; }
  qstring GenerateLink(const FolderLinkRequest& request) override {
    Call("link " + std::to_string(request.access));
    return g_script->link;
  }

 private:
  static void Call(const std::string& text) { g_script->calls.push_back(text); }
  bool waiting_ = false;
  int32_t state_ = -1;
  int issued_ = 0;
};

std::unique_ptr<FolderInvitations> MakeScripted(SyncFolder&) { return std::make_unique<ScriptedInvitations>(); }

// Records the outcome events of a waiting folder.
class Outcomes : public SyncCoreListener {
 public:
  void OnSyncFolderAdded(SyncFolder*) override { events.push_back("added"); }
  void OnRequestApproved(SyncFolder*) override { events.push_back("approved"); }
  std::vector<std::string> events;
};

class InvitedFolderTest : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    g_script = &script;
    SetFolderInvitationsMaker(MakeScripted);
    listeners.Add(&outcomes, "outcomes");
    TakeStateSaveRequest();
  }
  void TearDown() override {
    SetFolderInvitationsMaker(nullptr);
    g_script = nullptr;
    FolderFixture::TearDown();
  }

  std::unique_ptr<SyncFolder> Invited(const std::string& path, const qstring& key_text, bool skip_empty = false) {
    InvitedFolderParams params;
    params.invite_key = key_text;
    auto f = std::make_unique<SyncFolder>();
    CoreLock lock;
    f->InitInvited(qstring(path.c_str()), qstring(path.c_str()), params, listeners, skip_empty);
    return f;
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

  Script script;
  Outcomes outcomes;
};

std::shared_ptr<FolderKey> Key(const qstring& text) { return CreateUnmanagedFolderKey(text.c_str()); }

std::string Bytes(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
}

}  // namespace

TEST_F(InvitedFolderTest, SetUpFromALink) {
  std::string full = Dir("full");
  WriteText(full + "/a.txt", "x");
  qstring invite = SyncSecret::GenerateInvitation();
  struct Case {
    const char* name;
    std::string path;
    qstring key;
    bool skip_empty;
    bool wait_ok;
    int32_t error;
  };
  const Case cases[] = {
      {"new directory", h.dir / "new/one", invite, false, true, 0},
      // Whatever the key could do, a non-empty directory is the one question.
      {"not empty", full, invite, false, true, kFolderErrorNotEmpty},
      {"not empty, confirmed", full, invite, true, true, 0},
      {"a folder key is no invitation", Dir("k"), SyncSecret::GenerateV2(), false, true, kFolderErrorInvalidKey},
      {"no key", Dir("n"), "", false, true, kFolderErrorInvalidKey},
      {"invitation refused", Dir("r"), invite, false, false, kFolderErrorInvalidKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.wait_ok = c.wait_ok;
    outcomes.events.clear();
    auto f = Invited(c.path, c.key, c.skip_empty);
    EXPECT_EQ(f->GetError(), c.error);
    if (c.error == 0) {
      EXPECT_TRUE(f->IsWaitingForInvitation());
      EXPECT_EQ(f->GetFilesController(), nullptr);
      EXPECT_EQ(f->GetDiscovery(), nullptr);
      EXPECT_NE(f->GetId(), 0u);
      EXPECT_GT(f->GetDateAdded(), 0);
      EXPECT_EQ(outcomes.events, std::vector<std::string>{"added"});
    } else {
      EXPECT_TRUE(outcomes.events.empty());
    }
  }

  // Without a maker of invitations a link makes no folder.
  SetFolderInvitationsMaker(nullptr);
  script.wait_ok = true;
  EXPECT_EQ(Invited(Dir("none"), invite)->GetError(), kFolderErrorInvalidKey);
}

TEST_F(InvitedFolderTest, AWaitingFolderSurvivesRestartsInEveryStateAndShowsIt) {
  struct Case {
    int32_t state;
    const char* text;
  };
  const Case cases[] = {
      {5, "Waiting for connection"}, {1, "Pending receipt of master secret"}, {2, "Access to folder rejected"},
      {3, "Access request expired"}, {0, "Waiting for connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    script.state = c.state;
    auto f = Invited(Dir("s" + std::to_string(c.state)), SyncSecret::GenerateInvitation());
    ASSERT_EQ(f->GetError(), 0);
    EXPECT_EQ(std::string(f->GetStatusText().c_str()), c.text);
    std::string bytes = Saved(*f);
    // The invitation's own key order stays.
    EXPECT_NE(bytes.find("6:invited5:statei" + std::to_string(c.state) + "e1:ai1ee"), std::string::npos) << bytes;

    // A restart, and the starts and stops of network changes, never end the
    // process and never lose the invitation.
    f.reset();
    auto again = Loaded(bytes);
    for (int round = 0; round < 2; round++) {
      CoreLock lock;
      again->Start();
      again->Stop();
      again->Start();
    }
    EXPECT_TRUE(again->IsWaitingForInvitation());
    EXPECT_EQ(std::string(again->GetStatusText().c_str()), c.text);
    EXPECT_EQ(Saved(*again), bytes);
  }

  // A waiting invitation that cannot write itself fails the save; the last
  // complete dictionary is written instead.
  script.state = 5;
  auto f = Invited(Dir("unsaved"), SyncSecret::GenerateInvitation());
  std::string good = Saved(*f);
  script.save_ok = false;
  EXPECT_EQ(Saved(*f), good);
}

TEST_F(InvitedFolderTest, TheKeyThatArrivesMakesARunningFolder) {
  qstring rw = SyncSecret::GenerateV2();
  auto f = Invited(Dir("invited"), SyncSecret::GenerateInvitation());
  ASSERT_EQ(f->GetError(), 0);
  auto other = New(Dir("other"), Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(other->GetError(), 0);
  FolderRegistry::Instance().Add(other.get());
  FolderRegistry::Instance().Add(f.get());

  struct Refused {
    const char* name;
    std::shared_ptr<FolderKey> key;
  };
  const Refused refused[] = {
      {"no key", nullptr},
      {"not a key", Key("not a key")},
      {"another invitation", Key(SyncSecret::GenerateInvitation())},
      {"another folder's share", other->GetKey()},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    CoreLock lock;
    EXPECT_FALSE(f->TakeInvitedKey(r.key));
    EXPECT_TRUE(f->IsWaitingForInvitation());
  }
  EXPECT_FALSE(TakeStateSaveRequest());

  outcomes.events.clear();
  {
    CoreLock lock;
    EXPECT_TRUE(f->TakeInvitedKey(Key(rw)));
  }
  EXPECT_FALSE(f->IsWaitingForInvitation());
  EXPECT_NE(f->GetFilesController(), nullptr);
  EXPECT_NE(f->GetDiscovery(), nullptr);
  EXPECT_TRUE(f->IsWritable());
  EXPECT_EQ(outcomes.events, std::vector<std::string>{"approved"});
  EXPECT_TRUE(TakeStateSaveRequest());
  {
    // Only once: a second key finds nothing waiting.
    CoreLock lock;
    EXPECT_FALSE(f->TakeInvitedKey(Key(SyncSecret::GenerateV2())));
  }

  // Saved and loaded, it is an ordinary folder without an invitation.
  std::string bytes = Saved(*f);
  EXPECT_EQ(bytes.find("6:invited"), std::string::npos) << bytes;
  FolderRegistry::Instance().Remove(f.get());
  FolderRegistry::Instance().Remove(other.get());
  f.reset();
  auto again = Loaded(bytes);
  EXPECT_NE(again->GetFilesController(), nullptr);
  EXPECT_EQ(Bytes(again->GetShareId()), Bytes(Key(rw)->GetShareId()));
}

TEST_F(InvitedFolderTest, WhatAFolderMayIssue) {
  auto f = New(Dir("plain"), Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(f->GetError(), 0);
  EXPECT_TRUE(f->CanIssueInvitations());
  EXPECT_EQ(std::string(f->GenerateLink(3, 0, 0, 0, true, 0).c_str()), "qvsync://f=x");
  EXPECT_EQ(script.calls.back(), "link 3");

  // A waiting folder has nothing to share.
  auto waiting = Invited(Dir("w"), SyncSecret::GenerateInvitation());
  EXPECT_FALSE(waiting->CanIssueInvitations());
  EXPECT_TRUE(waiting->GenerateLink(3, 0, 0, 0, true, 0).empty());
  EXPECT_FALSE(waiting->AddMasterInvite(nullptr));

  // A taken invitation is kept, saved with the folder and read back.
  script.calls.clear();
  std::shared_ptr<MasterInvite> none;
  EXPECT_FALSE(f->AddMasterInvite(none));
  ASSERT_NE(f->GetInvitations(), nullptr);
  EXPECT_TRUE(
      f->AddMasterInvite(std::shared_ptr<MasterInvite>(reinterpret_cast<MasterInvite*>(8), [](MasterInvite*) {})));
  EXPECT_TRUE(TakeStateSaveRequest());
  std::string bytes = Saved(*f);
  EXPECT_NE(bytes.find("7:invitesld1:ni0eee"), std::string::npos) << bytes;
  f.reset();
  script.calls.clear();
  auto again = Loaded(bytes);
  EXPECT_EQ(script.calls.front(), "load 1");
}
