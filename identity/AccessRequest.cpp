// One access request (see AccessRequest.h): its creation rules, decisions
// and stored form.
#include "identity/AccessRequest.h"

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

IdentityDB* MasterFolderIdentityDb() {
  MasterFolderController* controller = MasterFolderController::Current();
  SyncMasterFolder* master = controller ? controller->GetMasterFolder() : nullptr;
  return master ? master->GetIdentityDB() : nullptr;
}

AccessRequestServices g_services{&MasterFolderIdentityDb, nullptr};

bool SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

}  // namespace

void SetAccessRequestServices(const AccessRequestServices& services) {
  g_services.identity_db = services.identity_db ? services.identity_db : &MasterFolderIdentityDb;
  g_services.report_decision = services.report_decision;
}

const AccessRequestServices& GetAccessRequestServices() { return g_services; }

AccessRequest::AccessRequest(SyncFolder* folder, std::shared_ptr<UserIdentity> identity, int32_t requested,
                             int32_t ask_for_approval, const SockAddr& addr, const qstring& invite)
    : folder_(folder),
      identity_(std::move(identity)),
      requested_(requested),
      req_time_(seconds_clock()),
      addr_(addr),
      invite_(invite) {
  ASSERT_CORE_LOCKED();
  // Only values 0 and 1 can grant at construction. For example, a value of 2 leaves granted_ at
  // kUndecided until SetGranted is called. For 1, the requester must have an identity that the
  // database finds, and a missing database grants nothing.
  if (ask_for_approval == 0) {
    granted_ = requested_;
  } else if (ask_for_approval == 1 && identity_) {
    IdentityDB* db = g_services.identity_db();
    if (db && db->FindIdentity(identity_->GetIdBytes(), true)) granted_ = requested_;
  }
}

bool AccessRequest::SameAs(const AccessRequest& other) const {
  ASSERT_CORE_LOCKED();
  if (folder_ != other.folder_ || invite_ != other.invite_) return false;
  // When either side has no identity, the two requests match only if neither has one.
  if (!identity_ || !other.identity_) return identity_ == other.identity_;
  return SameBytes(identity_->GetIdBytes(), other.identity_->GetIdBytes());
}

qstring AccessRequest::IdentityId() const { return identity_ ? identity_->GetId() : qstring(); }

void AccessRequest::SetGranted(int32_t value) {
  granted_ = value;
  // Only approvals (values above kRejected, such as 2) touch the identity database. A rejection
  // (1) or a reset to kUndecided (0) changes only granted_.
  if (value > kRejected && identity_) {
    IdentityDB* db = g_services.identity_db();
    if (db)
      db->AddIdentity(identity_, true);
    else
      log_info(0x8000, "Access request approved while no identity database exists: '%s' not trusted",
               identity_->GetId().c_str());
  }
  // The reporter runs for every value passed in, including kUndecided, which is reported as not
  // approved.
  if (g_services.report_decision) g_services.report_decision(invite_, value > kRejected);
}

bool AccessRequest::Load(const BencEntity& dict) {
  const BencEntity* stored_identity = dict.find("identity");
  // Without a dictionary that yields a valid UserIdentity, Load returns before reading any other
  // key, so the object's other fields keep what they held.
  if (!stored_identity || !stored_identity->is_dict()) return false;
  auto identity = std::make_shared<UserIdentity>(*stored_identity);
  if (!identity->IsValid()) return false;
  identity_ = std::move(identity);

  folder_ = nullptr;
  // The folder is looked up by share id in the registry. A missing key or an unknown share leaves
  // folder_ null rather than failing the load.
  if (const BencEntity* share = dict.find("folder"); share && share->is_string()) {
    size_t length = 0;
    const char* bytes = share->get_bytes(&length);
    Vector<uint8_t> share_id;
    share_id.append(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(length));
    folder_ = FolderRegistry::Instance().FindByShareId(share_id);
  }
  req_time_ = dict.get_int64("req_time", 0);
  requested_ = dict.get_int("requested_permissions", 0);
  granted_ = dict.get_int("granted_permissions", 0);
  addr_ = SockAddr();
  if (const BencEntity* a = dict.find("addr"); a && a->is_string()) {
    size_t length = 0;
    const char* bytes = a->get_bytes(&length);
    // An address whose compact bytes do not parse is reset to an empty SockAddr rather than kept
    // partly filled.
    if (!addr_.from_compact(reinterpret_cast<const uint8_t*>(bytes), length)) addr_ = SockAddr();
  }
  const BencEntity* invite = dict.find("invite");
  invite_ = invite ? invite->get_string_decoded() : qstring();
  // A stored form without the flag loads as a new request, since the default is 1.
  new_request_ = dict.get_int("new_request", 1) != 0;
  // A zero requested value fails the load even though every field has already been read into the
  // object.
  return requested_ != 0;
}

void AccessRequest::Save(BencEntity& dict) const {
  dict.init_dict();
  dict.set_int("requested_permissions", requested_);
  dict.set_int("granted_permissions", granted_);
  dict.set_int64("req_time", req_time_);
  if (identity_) {
    BencEntity* stored = dict.set_dict("identity");
    identity_->Save(*stored);
  }
  if (folder_) dict.set_bytes("folder", folder_->GetShareId());
  uint8_t compact[SockAddr::kCompactMax];
  size_t length = addr_.to_compact(compact, true);
  dict.set_string("addr", compact, static_cast<int64_t>(length));
  dict.set_string("invite", invite_.c_str(), static_cast<int64_t>(invite_.size()));
  dict.set_int("new_request", new_request_ ? 1 : 0);
}
