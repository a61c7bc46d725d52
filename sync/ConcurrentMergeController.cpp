// The merge gate: admission, the exclusive merge and the release of waiting
// first messages.
#include "sync/ConcurrentMergeController.h"

#include "foundation/RefusalLog.h"
#include "foundation/bencoding.h"
#include "runtime/SyncMessageThread.h"
#include "sync/SyncConnThreadMessage.h"
#include "sync/SyncTcpReq.h"

namespace {

RefusalLog g_gate_full("Merge gate: too many merges waiting to start");

}  // namespace

// The hold is a member of the entry, so the request stays held for as long as the gate keeps the
// entry, including while the request is being given up.
ConcurrentMergeController::MergeRequest::MergeRequest(SyncTcpReq* r) : request(r), hold(r) {}

ConcurrentMergeController::ConcurrentMergeController()
    : poster_([](SyncThreadMessage* m) { SyncMessageThread::PostMessage(m); }) {}

ConcurrentMergeController::~ConcurrentMergeController() = default;

// For example, four running merges and no exclusive one gives true; a fifth running merge, or any
// exclusive merge, gives false.
bool ConcurrentMergeController::CanStart() const { return exclusive_ == nullptr && active_.size() < kMaxActive; }

void ConcurrentMergeController::Add(SyncTcpReq* request) { active_.push_back(std::make_unique<MergeRequest>(request)); }

bool ConcurrentMergeController::Queue(const BencEntity& message, SyncTcpReq* request) {
  // At 64 waiting messages the new one is refused and nothing of it is kept.
  if (queued_.size() >= kMaxQueued) {
    g_gate_full.Refuse();
    return false;
  }
  auto waiting = std::make_unique<MergeRequest>(request);
  message.serialize_to(waiting->message);
  // Set up in place: the message counts as waiting on its request until it
  // is released or given up.
  waiting->waiting.Begin(request, static_cast<uint64_t>(waiting->message.size()));
  queued_.push_back(std::move(waiting));
  return true;
}

void ConcurrentMergeController::TakeExclusive(SyncTcpReq* request) {
  exclusive_ = request;
  std::vector<std::unique_ptr<MergeRequest>> others;
  for (auto& m : active_) {
    // The exclusive request keeps its entry; every other entry is moved out and leaves a null
    // slot, which the erase below removes.
    if (m->request == request) continue;
    others.push_back(std::move(m));
  }
  std::erase(active_, nullptr);
  // Cancelled outside the list: a cancel must not find the list half changed.
  for (auto& m : others) GiveUp(m->request);
}

void ConcurrentMergeController::Remove(SyncTcpReq* request) {
  if (exclusive_ == request) exclusive_ = nullptr;
  for (size_t i = 0; i < active_.size(); i++) {
    if (active_[i]->request == request) {
      active_.erase(active_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  if (exclusive_ || active_.size() >= kMaxActive || queued_.empty()) return;
  std::unique_ptr<MergeRequest> next = std::move(queued_.front());
  queued_.erase(queued_.begin());
  // Only one message is released per call, oldest first. It is posted again as a message of its
  // request rather than added to active_, and `next` is destroyed with its hold when Remove
  // returns.
  poster_(new SyncConnThreadMessage(next->request, next->message.begin(), static_cast<size_t>(next->message.size())));
}

void ConcurrentMergeController::CancelAll() {
  // Both lists are emptied and the exclusive mark dropped before any request is given up, so a
  // canceller sees an empty gate while the moved entries in `all` still hold their requests.
  std::vector<std::unique_ptr<MergeRequest>> all = std::move(active_);
  for (auto& m : queued_) all.push_back(std::move(m));
  active_.clear();
  queued_.clear();
  exclusive_ = nullptr;
  for (auto& m : all) GiveUp(m->request);
}

void ConcurrentMergeController::GiveUp(SyncTcpReq* request) {
  if (canceller_)
    canceller_(request);
  else
    request->Cancel();
}
