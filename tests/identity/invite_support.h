// Invitations at work between two sides in one process: real folders (an
// unmanaged one from a key text, a managed one of the owner's identity),
// the device's list of access requests, recorders of both sides' callbacks,
// and an invited side whose request channels the test holds instead of the
// network. Replies are carried by hand from one side to the other.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderUsers.h"
#include "identity/FolderUsersCalls.h"
#include "identity/InviteCallbacks.h"
#include "identity/MasterInvite.h"
#include "identity/NewManagedFolder.h"
#include "identity/SlaveInvite.h"
#include "identity/UserIdentity.h"
#include "sync/FolderUsersSeam.h"
#include "sync/SyncTcpReq.h"
#include "tests/common/form_field.h"
#include "tests/identity/test_identities.h"
#include "tests/sync/folder_support.h"

namespace invite_test {

using ident_test::user;

struct Used : MasterInviteCallback {
  void OnInviteUsed(MasterInvite*, const std::shared_ptr<UserIdentity>& who, int32_t granted) override {
    granted_types.push_back(granted);
    ids.push_back(who ? std::string(who->GetId().c_str()) : std::string());
  }
  std::vector<int32_t> granted_types;
  std::vector<std::string> ids;
};

struct Heard : SlaveInviteCallback {
  void OnInviteApproved(SlaveInvite*, std::shared_ptr<FolderKey> k) override {
    events.push_back("approved");
    key = std::move(k);
  }
  void OnInviteRejected(SlaveInvite*) override { events.push_back("rejected"); }
  void OnInviteExpired(SlaveInvite*) override { events.push_back("expired"); }
  std::vector<std::string> events;
  std::shared_ptr<FolderKey> key;
};

// The invited side with the network replaced: every request it opens is
// recorded ("<first byte of the peer id>") and kept by the test.
class TestSlave : public SlaveInvite {
 public:
  using SlaveInvite::SlaveInvite;
  SyncTcpReq* OpenRequest(const InvitePeer& peer, const BencEntity& message) override {
    opened.push_back(std::to_string(peer.peer->GetId().data()[0]));
    sent.push_back(message);
    owned->push_back(std::make_unique<SyncTcpReq>());
    return owned->back().get();
  }
  std::vector<std::string> opened;
  std::vector<BencEntity> sent;
  // Outlives the invite (it lets go of its requests first).
  std::shared_ptr<std::vector<std::unique_ptr<SyncTcpReq>>> owned =
      std::make_shared<std::vector<std::unique_ptr<SyncTcpReq>>>();
};

// {"m": "get_access", "identity": the public form of `who`}.
inline BencEntity GetAccess(const UserIdentity* who) {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "get_access");
  BencEntity* identity = m.set_dict("identity");
  if (who) who->SavePublic(*identity);
  return m;
}

// "pending", "rejected", "key" (unmanaged approval), "certs" (managed
// approval), "" for no reply, else the "m" text.
inline std::string Kind(BencEntity& reply) {
  if (!reply.is_dict()) return "";
  std::string m = reply.get_string("m").c_str();
  if (m == "access") {
    std::string status = reply.get_string("status").c_str();
    if (status != "approved") return status;
    return reply.find("key") ? "key" : "certs";
  }
  return m;
}

inline SockAddr Loopback(uint16_t port) { return SockAddr::parse(string_fmt("127.0.0.1:%d", int(port)).c_str()); }

class InviteFixture : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    InstallFolderUsersCalls();
    requests = std::make_unique<AccessRequestController>();
  }
  void TearDown() override {
    requests.reset();
    SetFolderUsersCalls(FolderUsersCalls{});
    FolderFixture::TearDown();
  }

  std::unique_ptr<SyncFolder> Unmanaged(const qstring& key_text, const std::string& name = "inviter") {
    return New(Dir(name), CreateUnmanagedFolderKey(key_text.c_str()));
  }
  // A managed folder whose owner is user 0.
  std::unique_ptr<SyncFolder> Managed(const std::string& name = "managed") {
    return New(Dir(name), CreateManagedFolderKey(user(0)));
  }

  std::shared_ptr<MasterInvite> Invite(SyncFolder& folder, int32_t access, int32_t count, int32_t ask,
                                       int64_t validity = 0) {
    auto invite = std::make_shared<MasterInvite>(SyncSecret::GenerateInvitation(), validity, access, count, ask,
                                                 &folder.GetDiscoverySettings(), &folder, &used, false);
    EXPECT_TRUE(invite->IsValid());
    return invite;
  }
  std::shared_ptr<TestSlave> Slave(const MasterInvite& master, const std::shared_ptr<UserIdentity>& who,
                                   const Vector<uint8_t>& share, int64_t valid_till = 0, uint32_t master_version = 0,
                                   const PeerID& master_peer = PeerID()) {
    return std::make_shared<TestSlave>(master.GetKeyText(), who, share, valid_till, master_peer, master_version,
                                       nullptr, &heard, false);
  }

  // One "get_access" of the invited side answered by the inviting side.
  BencEntity Ask(MasterInvite& master, const UserIdentity* who) {
    BencEntity question = GetAccess(who);
    BencEntity reply;
    CoreLock lock;
    master.HandleGetAccess(question, reply, Loopback(4000));
    return reply;
  }
  // The same carried back to the invited side.
  std::string Exchange(MasterInvite& master, SlaveInvite& slave) {
    BencEntity reply = Ask(master, slave.identity().get());
    std::string kind = Kind(reply);
    CoreLock lock;
    slave.HandleReply(reply, Loopback(4000));
    return kind;
  }

  // The request `who` made through `invite`. Matched by the invitation too:
  // a folder of an earlier case may have had the same address.
  std::shared_ptr<AccessRequest> Listed(const MasterInvite& invite, const UserIdentity& who) {
    for (const auto& r : requests->GetRequests())
      if (r->invite() == invite.GetKeyText() && r->identity() && r->identity()->GetId() == who.GetId()) return r;
    return nullptr;
  }
  int AccessOf(SyncFolder& folder, const UserIdentity& who) {
    CoreLock lock;
    std::shared_ptr<FolderUsersController> users = folder.GetUsersController();
    std::shared_ptr<FolderUser> u = users ? users->FindUser(who.GetIdBytes()) : nullptr;
    return u ? u->GetAccessType() : 0;
  }

  std::unique_ptr<AccessRequestController> requests;
  Used used;
  Heard heard;
};

}  // namespace invite_test
