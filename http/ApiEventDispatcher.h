// The long-poll queue of developer API events: the newest kMaxEvents events
// with increasing ids, and the parked "events" requests, each answered once
// something newer than the id it holds has happened. A parked request is
// answered with an empty list after kWaitMs, and at most kMaxWaiters wait:
// one more answers the oldest at once; a request whose client has gone is
// dropped unanswered. The subclass turns core events into
// event records and writes the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "foundation/Mutex.h"
#include "foundation/bencoding.h"
#include "runtime/SyncCoreListener.h"

class HttpConnection;

namespace SyncApiEvents {

struct ApiEvent {
  virtual ~ApiEvent() = default;
  uint32_t id = 0;
  BencEntity data;  // a dictionary
};

class EventDispatcher : public SyncCoreListener {
 public:
  static constexpr size_t kMaxEvents = 20;
  static constexpr size_t kMaxWaiters = 64;
  static constexpr uint64_t kWaitMs = 60000;
  // Ids run modulo this.
  static constexpr uint32_t kIdModulus = 0x7fffffff;

  struct Waiter {
    HttpConnection* connection = nullptr;
    BencEntity reply;
    int64_t last_id = 0;  // an id the dispatcher never gave matches nothing
    uint64_t parked_ms = 0;
  };

  EventDispatcher();
  ~EventDispatcher() override;

  // Network lock held. Parks the request (the dispatcher holds the socket
  // until it answers); `last_id` -1 means "from now on". Returns 0.
  int AddWaiter(HttpConnection* connection, const BencEntity& reply, int64_t last_id);
  // Network lock held. Drops every waiter of the connection, unanswered.
  void RemoveWaiter(HttpConnection* connection);
  // Network lock held. The connection's client has gone: every dispatcher
  // drops its waiters now (the connection calls this when its socket goes).
  static void ForgetConnection(HttpConnection* connection);
  // Keeps the event (a dictionary, built by the caller before: building
  // it may take the network lock, which must never be taken under the
  // dispatcher's lock) with the next id set as "id"; the oldest is dropped
  // beyond kMaxEvents. Returns the id.
  uint32_t AddEvent(BencEntity data);
  // Network lock held: answers every waiter that has something newer,
  // every one that has waited kWaitMs, and forgets those whose client left.
  void DeliverEvents();

  uint32_t LastId();
  void SetLastId(uint32_t id);  // tests
  size_t WaiterCount();
  size_t EventCount();

 protected:
  // Adds one event's data to the waiter's reply.
  virtual void AppendEvent(Waiter& /*waiter*/, const BencEntity& /*data*/) {}
  // Writes the answer with the current last id.
  virtual void SendEvents(Waiter& /*waiter*/, uint32_t /*last_id*/) {}
  // The first request was parked: start hearing the core.
  virtual void OnFirstWaiter() {}

 private:
  // Answers and lets go of the waiter (network lock and mutex held).
  void Answer(Waiter& waiter);
  void Release(Waiter& waiter);

  RecursiveMutex mutex_;
  uint32_t last_id_ = 0;
  std::deque<Waiter> waiters_;   // most recently parked first
  std::deque<ApiEvent> events_;  // newest first
  bool registered_ = false;
};

}  // namespace SyncApiEvents
