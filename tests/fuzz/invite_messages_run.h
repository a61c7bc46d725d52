// Invitations as the network can drive them, for the fuzz targets: an
// inviting side on a real (unconnected) folder, unmanaged or managed, with
// the device's list of access requests, and an invited side whose request
// channels the target holds instead of the network. Identities are made
// once per process (key generation is slow); folders, lists and invitations
// are new for every input. What each side told its owner is counted for the
// targets' checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderACL.h"
#include "identity/FolderUsersCalls.h"
#include "identity/InviteCallbacks.h"
#include "identity/MasterInvite.h"
#include "identity/NewManagedFolder.h"
#include "identity/SlaveInvite.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "sync/SyncFolder.h"
#include "sync/SyncTcpReq.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

inline const std::shared_ptr<UserIdentity>& InviteOwner() {
  static std::shared_ptr<UserIdentity> owner = std::make_shared<UserIdentity>("owner");
  return owner;
}
inline const std::shared_ptr<UserIdentity>& Invitee() {
  static std::shared_ptr<UserIdentity> invitee = std::make_shared<UserIdentity>("invitee");
  return invitee;
}

// The invited side with its requests kept here.
class FuzzSlave : public SlaveInvite {
 public:
  using SlaveInvite::SlaveInvite;
  SyncTcpReq* OpenRequest(const InvitePeer&, const BencEntity&) override {
    owned->push_back(std::make_unique<SyncTcpReq>());
    return owned->back().get();
  }
  std::shared_ptr<std::vector<std::unique_ptr<SyncTcpReq>>> owned =
      std::make_shared<std::vector<std::unique_ptr<SyncTcpReq>>>();
};

struct InviteRun : MasterInviteCallback, SlaveInviteCallback {
  // `managed`: the inviting folder is a managed folder of the owner.
  InviteRun(bool managed, int32_t access, int32_t count, int32_t ask) {
    static bool installed = false;
    if (!installed) {
      installed = true;
      InstallFolderUsersCalls();
    }
    CoreLock lock;
    requests = std::make_unique<AccessRequestController>();
    if (managed) {
      std::shared_ptr<ManagedFolderKey> key = CreateManagedFolderKey(InviteOwner());
      CHECK(key);
      folder = std::make_unique<SyncFolder>("/nonexistent/invite-fuzz", key, 0, 1);
      folder->SetAccessList(std::dynamic_pointer_cast<FolderACL>(key->GetACL()));
    } else {
      folder = std::make_unique<SyncFolder>("/nonexistent/invite-fuzz",
                                            CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str()), 0, 1);
    }
    master = std::make_shared<MasterInvite>(SyncSecret::GenerateInvitation(), 0, access, count, ask, nullptr,
                                            folder.get(), this, false);
    CHECK(master->IsValid());
    slave = std::make_shared<FuzzSlave>(master->GetKeyText(), Invitee(), folder->GetShareId(), 0, PeerID(), 0, nullptr,
                                        this, false);
  }
  ~InviteRun() override {
    CoreLock lock;
    slave.reset();
    master.reset();
    requests.reset();
    folder.reset();
  }

  void OnInviteUsed(MasterInvite* invite, const std::shared_ptr<UserIdentity>& who, int32_t granted) override {
    CHECK(invite == master.get() && who && who->IsValid());
    CHECK(granted >= 2 && granted <= 5);
    used++;
  }
  void OnInviteApproved(SlaveInvite* invite, std::shared_ptr<FolderKey> key) override {
    CHECK(invite == slave.get() && key);
    const Vector<uint8_t> share = key->GetShareId();
    const Vector<uint8_t>& wanted = folder->GetShareId();
    CHECK(share.size() == wanted.size() && memcmp(share.begin(), wanted.begin(), size_t(share.size())) == 0);
    approved++;
  }
  void OnInviteRejected(SlaveInvite* invite) override {
    CHECK(invite == slave.get());
    rejected++;
  }
  void OnInviteExpired(SlaveInvite*) override { expired++; }

  // The inviting side's answer to a question on a request of its own.
  BencEntity Answer(BencEntity& question) {
    BencEntity reply;
    CoreLock lock;
    master->HandleGetAccess(question, reply, SockAddr::any());
    return reply;
  }
  // A message to the invited side on the request it opened to the inviting
  // device (found first when it has none open).
  void ToSlave(BencEntity& message) {
    CoreLock lock;
    uint8_t id[PeerID::kSize] = {1};
    slave->OnPeerFound(PeerID(id), SockAddr::parse("127.0.0.1:9"), 2, true, 0, Vector<uint8_t>());
    for (const auto& p : slave->peers())
      if (SyncTcpReq* r = p->request.get()) {
        slave->OnRequest(r, message);
        return;
      }
    SyncTcpReq stray;
    slave->OnRequest(&stray, message);
  }
  // Once the invited side has its answer, it takes nothing more.
  void CheckSlave() const {
    const int32_t state = slave->state();
    CHECK(state == SlaveInvite::kWaiting || state == SlaveInvite::kPending || state == SlaveInvite::kRejected ||
          state == SlaveInvite::kApproved);
    CHECK(approved + rejected <= 1);
    CHECK((state == SlaveInvite::kApproved) == (approved == 1));
    CHECK((state == SlaveInvite::kRejected) == (rejected == 1));
  }
  void CheckMaster(int32_t count) const {
    CHECK(master->approve_count() >= -1);
    if (count > 0) CHECK(used == count - master->approve_count());
  }

  std::unique_ptr<AccessRequestController> requests;
  std::unique_ptr<SyncFolder> folder;
  std::shared_ptr<MasterInvite> master;
  std::shared_ptr<FuzzSlave> slave;
  int used = 0, approved = 0, rejected = 0, expired = 0;
};

// The input's next value: a bencoded value, or when the bytes are none a
// dictionary whose "m" is those bytes.
inline BencEntity NextMessage(Input& in) {
  const std::string bytes = in.bytes(in.u16() % 8192);
  BencEntity value;
  if (!value.parse(bytes.data(), bytes.data() + bytes.size())) {
    value.init_dict();
    value.set_string("m", bytes.data(), int64_t(bytes.size()));
  }
  return value;
}

}  // namespace fuzz
