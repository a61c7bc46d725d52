// Access requests across the user's devices: a decision taken on one device
// is written into the folder's record in the master folder, and every other
// device of the user gives its own request from that identity through that
// invitation the same decision, at once or when the record arrives.
#include "identity/AccessRequestController.h"
#include "identity/FolderUsers.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"

namespace {

// A record's decision comes from another device: only an access type is
// taken.
bool IsDecision(int32_t permissions) {
  return permissions >= AccessRequest::kRejected && permissions <= AccessRequest::kMaxAccessType;
}

}  // namespace

void SyncMasterFolder::ApplyDecisionFromRecord(const FolderInfo& p, const RequestInfo& q) {
  if (!IsDecision(q.permissions)) {
    Log("Folder (%Ld) ignored a request record whose decision %d is no access type", p.id, q.permissions);
    return;
  }
  AccessRequestController* requests = AccessRequestController::Current();
  if (!requests) return;
  for (const AccessRequestController::RequestPtr& r : requests->GetRequests()) {
    if (!r->undecided() || r->IdentityId() != q.user_id || r->invite() != q.invite) continue;
    Log("Folder (%Ld) request answered on another device", p.id);
    requests->SetGrantedPermissions(r, q.permissions);
    return;
  }
}

void SyncMasterFolder::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& r) {
  if (HandlerRefuses("OnNewAccessRequest") || !r) return;
  if (!r->folder()) {
    Log("invalid folder");
    return;
  }
  FolderInfo* p = FindFolderInfo(static_cast<int64_t>(r->folder()->GetId()));
  if (!p) {
    Log("unknown folder");
    return;
  }
  RequestInfo* q = p->FindRequest(r->IdentityId(), r->invite());
  if (!q || q->permissions == r->granted() || !IsDecision(q->permissions)) return;
  AccessRequestController* requests = AccessRequestController::Current();
  if (requests) requests->SetGrantedPermissions(r, q->permissions);
}

void SyncMasterFolder::OnRequestStateChanged(const std::shared_ptr<AccessRequest>& r) {
  if (HandlerRefuses("OnRequestStateChanged") || !r) return;
  if (r->undecided() || !r->folder() || r->folder()->IsServiceFolder()) return;
  FolderInfo* p = FindFolderInfo(static_cast<int64_t>(r->folder()->GetId()));
  if (!p) return;
  RequestInfo* q = p->FindRequest(r->IdentityId(), r->invite());
  if (!q) {
    // An owner's grant is carried by the folder's access list instead.
    if (r->granted() == FolderUser::kOwner) return;
    RequestInfo record;
    record.MarkDirty();
    record.user_id = r->IdentityId();
    record.invite = r->invite();
    record.permissions = r->granted();
    p->AddRequest(record);
  } else if (q->permissions == AccessRequest::kRejected && r->granted() != AccessRequest::kRejected) {
    q->MarkDirty();
    q->permissions = r->granted();
  } else {
    return;
  }
  RequestSave(kMdAreaFolders);
}
