// The device's access requests, in order of arrival: the invitation code adds
// one for every asker, the interface and the API decide them, the master
// folder applies decisions made on another of the user's devices. Every
// change is told to the core listeners; the list is kept in the core state
// file under "access_requests".
//
// Anyone holding an invitation can ask under any number of made-up
// identities, so the undecided requests of one invitation are capped and an
// undecided request expires (both settings); decided requests stay.
// Core thread (or core lock held).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "identity/AccessRequest.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"

class SyncFolder;
class SyncSerializer;

class AccessRequestController {
 public:
  using RequestPtr = std::shared_ptr<AccessRequest>;

  // The newest controller is the process's current one.
  AccessRequestController();
  ~AccessRequestController();
  AccessRequestController(const AccessRequestController&) = delete;
  AccessRequestController& operator=(const AccessRequestController&) = delete;
  // Null when none exists.
  static AccessRequestController* Current();
  // The listeners that hear of changes (none until set).
  void SetListeners(ListenerRegistry<SyncCoreListener>* listeners) { listeners_ = listeners; }

  // The listed request equal to `request` when there is one (nothing
  // changes); else `request`, appended and announced. Null when an
  // undecided request would pass the cap of its invitation: it is not kept
  // and the asker gets no answer.
  RequestPtr Add(RequestPtr request);
  // Records the decision and tells the listeners.
  void SetGrantedPermissions(const RequestPtr& request, int32_t value);
  // Decides every request of the folder from that identity (any invitation),
  // in list order; returns how many there were.
  int32_t UpdateRequestStatus(SyncFolder* folder, const Vector<uint8_t>& identity_id, int32_t value);
  const std::vector<RequestPtr>& GetRequests() const { return requests_; }
  // The undecided requests; takes the core lock.
  int64_t GetPendingCount() const;
  // A folder is being removed: its undecided requests go (no listener is
  // told), its decided ones stay without a folder.
  void RemoveFolderRequests(SyncFolder* folder);
  // The invitation's approvals are used up: its undecided requests go.
  void RemoveByInvite(const qstring& invite);
  // Undecided requests older than the set lifetime go (seconds tick).
  void ExpireUndecided(int64_t now);

  // Takes the stored "access_requests" value (null: none); entries that do
  // not load, and undecided ones past their lifetime, are dropped.
  void Load(const BencEntity* value);
  // Writes the "access_requests" key and its value.
  void Save(SyncSerializer& out) const;

 private:
  // Takes out the undecided requests that `drop` picks and tells the
  // listeners of each; true when any went.
  template <typename Pred>
  bool RemoveUndecided(Pred drop, bool tell);
  void Tell(void (SyncCoreListener::*event)(const RequestPtr&), const RequestPtr& request);

  std::vector<RequestPtr> requests_;
  ListenerRegistry<SyncCoreListener>* listeners_ = nullptr;
};
