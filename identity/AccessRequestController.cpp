// The device's access requests (see AccessRequestController.h).
#include "identity/AccessRequestController.h"

#include <algorithm>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/qvlog.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/settings.h"

namespace {

// Each constructor sets this, and only the destructor of the controller it points to clears it. So
// Current() gives the latest-built controller while it lives, and null after that.
AccessRequestController* g_current = nullptr;

bool HasIdentityId(const AccessRequest& r, const Vector<uint8_t>& id) {
  const Vector<uint8_t>* own = r.identity() ? &r.identity()->GetIdBytes() : nullptr;
  // A request without an identity never matches, and neither does an empty id.
  return own && own->size() == id.size() && id.size() > 0 && memcmp(own->begin(), id.begin(), size_t(id.size())) == 0;
}

// An undecided request made at `req_time` is past its lifetime at `now`.
bool Expired(int64_t req_time, int64_t now) {
  int64_t ttl = g_settings.pending_access_request_ttl;
  // A ttl of zero or below turns expiry off. With ttl 3600, a request made at 1000 is expired at
  // 4600 and later, but not at 4599.
  return ttl > 0 && now - req_time >= ttl;
}

}  // namespace

AccessRequestController::AccessRequestController() { g_current = this; }

AccessRequestController::~AccessRequestController() {
  if (g_current == this) g_current = nullptr;
}

AccessRequestController* AccessRequestController::Current() { return g_current; }

void AccessRequestController::Tell(void (SyncCoreListener::*event)(const RequestPtr&), const RequestPtr& request) {
  // Does nothing until SetListeners has supplied a registry.
  if (listeners_) listeners_->Deliver([&](SyncCoreListener* l) { (l->*event)(request); });
}

AccessRequestController::RequestPtr AccessRequestController::Add(RequestPtr request) {
  ASSERT_CORE_LOCKED();
  if (!request) return nullptr;
  // Duplicates are found through operator==, that is SameAs. The request already in the list is
  // returned unchanged, no listener is told and no save is requested.
  for (const RequestPtr& r : requests_)
    if (*r == *request) return r;
  // Only undecided requests of the same invitation count toward the cap, and only an undecided
  // newcomer can be refused. With a cap of 3 and three such requests pending, the fourth is
  // refused. A cap of 0 or below means no limit.
  if (request->undecided()) {
    int32_t cap = g_settings.max_pending_access_requests;
    int64_t pending = std::count_if(requests_.begin(), requests_.end(), [&](const RequestPtr& r) {
      return r->undecided() && r->invite() == request->invite();
    });
    if (cap > 0 && pending >= cap) {
      // The invitation key is a secret: the line names the asker only.
      log_info(0x8000, "Access request of '%s' refused: its invitation has %Ld undecided requests",
               request->IdentityId().c_str(), pending);
      return nullptr;
    }
  }
  requests_.push_back(request);
  Tell(&SyncCoreListener::OnNewAccessRequest, request);
  RequestStateSave();
  return request;
}

void AccessRequestController::SetGrantedPermissions(const RequestPtr& request, int32_t value) {
  ASSERT_CORE_LOCKED();
  if (!request) return;
  request->SetGranted(value);
  Tell(&SyncCoreListener::OnRequestStateChanged, request);
}

int32_t AccessRequestController::UpdateRequestStatus(SyncFolder* folder, const Vector<uint8_t>& identity_id,
                                                     int32_t value) {
  ASSERT_CORE_LOCKED();
  // A listener may change the list while it hears of a decision: the
  // requests to decide are picked first.
  std::vector<RequestPtr> matching;
  // A null folder matches nothing. The call then decides no request and returns 0, though a state
  // save is still requested.
  for (const RequestPtr& r : requests_)
    if (folder && r->folder() == folder && HasIdentityId(*r, identity_id)) matching.push_back(r);
  for (const RequestPtr& r : matching) SetGrantedPermissions(r, value);
  RequestStateSave();
  return static_cast<int32_t>(matching.size());
}

int64_t AccessRequestController::GetPendingCount() const {
  CoreLock lock;
  // Takes the core lock itself, unlike the other methods, which assert that it is already held.
  return std::count_if(requests_.begin(), requests_.end(), [](const RequestPtr& r) { return r->undecided(); });
}

template <typename Pred>
bool AccessRequestController::RemoveUndecided(Pred drop, bool tell) {
  std::vector<RequestPtr> removed;
  // stable_partition keeps the surviving requests in arrival order and moves the dropped ones to
  // the tail. The tail is copied out before erase, so the listeners still get those requests after
  // they have left the list.
  auto keep_end = std::stable_partition(requests_.begin(), requests_.end(),
                                        [&](const RequestPtr& r) { return !(r->undecided() && drop(*r)); });
  removed.assign(keep_end, requests_.end());
  requests_.erase(keep_end, requests_.end());
  if (removed.empty()) return false;
  if (tell && listeners_) {
    // All removals go out in one Deliver call, and each listener hears every removed request in
    // list order.
    listeners_->Deliver([&](SyncCoreListener* l) {
      for (const RequestPtr& r : removed) l->OnAccessRequestDeleted(r);
    });
  }
  RequestStateSave();
  return true;
}

void AccessRequestController::RemoveFolderRequests(SyncFolder* folder) {
  ASSERT_CORE_LOCKED();
  if (!folder) return;
  // Undecided requests of the folder leave silently. The decided ones stay, but their folder
  // pointer is cleared so that none keeps pointing at the folder being removed.
  RemoveUndecided([folder](const AccessRequest& r) { return r.folder() == folder; }, false);
  for (const RequestPtr& r : requests_)
    if (r->folder() == folder) r->ForgetFolder();
}

void AccessRequestController::RemoveByInvite(const qstring& invite) {
  ASSERT_CORE_LOCKED();
  RemoveUndecided([&invite](const AccessRequest& r) { return r.invite() == invite; }, true);
}

void AccessRequestController::ExpireUndecided(int64_t now) {
  ASSERT_CORE_LOCKED();
  if (RemoveUndecided([now](const AccessRequest& r) { return Expired(r.req_time(), now); }, true))
    log_info(0x8000, "Undecided access requests past their lifetime were removed");
}

void AccessRequestController::Load(const BencEntity* value) {
  // Any earlier list is discarded, even when the stored value is missing or not a list.
  requests_.clear();
  if (!value || !value->is_list()) return;
  int64_t now = seconds_clock();
  int64_t dropped = 0;
  for (int64_t i = 0; i < value->list_size(); ++i) {
    const BencEntity* entry = value->list_at(i);
    auto request = std::make_shared<AccessRequest>();
    // An entry is dropped when it is not a dictionary, when AccessRequest::Load fails, or when it
    // is undecided and past its lifetime at load time. Decided requests load at any age.
    if (!entry || !entry->is_dict() || !request->Load(*entry) ||
        (request->undecided() && Expired(request->req_time(), now))) {
      dropped++;
      continue;
    }
    requests_.push_back(std::move(request));
  }
  if (dropped) log_info(0x8000, "Access requests: %Ld stored entries dropped", dropped);
}

void AccessRequestController::Save(SyncSerializer& out) const {
  out.WriteString("access_requests");
  // The list markers are written raw around one dictionary per request, in list order, so Load
  // restores the same order.
  out.WriteRaw("l");
  for (const RequestPtr& r : requests_) {
    BencEntity dict;
    r->Save(dict);
    out.WriteEntity(dict);
  }
  out.WriteRaw("e");
}
