// Web session messages to the sync thread (see WebSessionMessages.h).
#include "http/WebSessionMessages.h"

#include <vector>

#include "http/WebUISession.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/SyncThreadMessage.h"

namespace {

// Runs on the sync thread; Subscribe itself rechecks listening_ and closing_, so a session that
// stopped listening before this ran is not registered.
class SubscribeToSyncCoreEventMessage : public SyncThreadMessage {
 public:
  explicit SubscribeToSyncCoreEventMessage(WebUISession* s) : session_(s) {}
  void Execute() override { session_->Subscribe(); }

 private:
  WebUISession* session_;
};

// Sessions whose deletion could not run (see post_session_delete); they
// stay reachable until the process ends.
std::vector<WebUISession*>& kept_sessions() {
  // Allocated once and never freed, so the list is never destroyed, even while the process is
  // shutting down.
  static auto* kept = new std::vector<WebUISession*>;
  return *kept;
}

class DeleteSessionMessage : public SyncThreadMessage {
 public:
  explicit DeleteSessionMessage(WebUISession* s) : session_(s) {}
  // session_ is still set here only when Execute never ran. A listener's destructor unsubscribes
  // from the core, so under the network lock it is kept rather than deleted; otherwise the core
  // lock is taken first.
  ~DeleteSessionMessage() override {
    if (!session_) return;
    if (!session_->listening()) {
      delete session_;
      return;
    }
    if (network_lock_held()) {
      kept_sessions().push_back(session_);
      return;
    }
    CoreLock lock;
    delete session_;
  }
  // Clearing session_ tells the destructor that the deletion has already happened.
  void Execute() override {
    delete session_;
    session_ = nullptr;
  }

 private:
  WebUISession* session_;
};

}  // namespace

void post_session_subscribe(WebUISession* session) {
  SyncMessageThread::PostMessage(new SubscribeToSyncCoreEventMessage(session));
}

void post_session_delete(WebUISession* session) { SyncMessageThread::PostMessage(new DeleteSessionMessage(session)); }
