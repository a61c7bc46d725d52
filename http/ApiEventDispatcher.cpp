// The long-poll queue of developer API events (see ApiEventDispatcher.h).
#include "http/ApiEventDispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "http/HttpConnection.h"
#include "runtime/NetworkLock.h"

namespace SyncApiEvents {

namespace {

// A closed socket, a remote close or any socket error all count as gone; such waiters get no
// answer, only their hold released.
bool client_gone(const HttpConnection* c) {
  return c->state() == kTcpClosed || c->state() == kTcpRemoteClosed || c->error() != 0;
}

// Every dispatcher alive, for the connections that leave.
struct Dispatchers {
  Mutex mutex;
  std::vector<EventDispatcher*> all;
};
// Allocated once and never deleted, so the registry stays usable by any dispatcher destroyed late
// in the process.
Dispatchers& dispatchers() {
  static auto* d = new Dispatchers;
  return *d;
}

}  // namespace

// The first id is random in [0, kIdModulus), so ids do not start from the same number in every
// run.
EventDispatcher::EventDispatcher() : last_id_(random_u32() % kIdModulus) {
  Dispatchers& d = dispatchers();
  ScopedLock<Mutex> lock(d.mutex);
  d.all.push_back(this);
}

EventDispatcher::~EventDispatcher() {
  Dispatchers& d = dispatchers();
  ScopedLock<Mutex> lock(d.mutex);
  d.all.erase(std::remove(d.all.begin(), d.all.end(), this), d.all.end());
}

// Takes the registry mutex and then, inside RemoveWaiter, each dispatcher's own mutex; the
// constructor and destructor take only the registry mutex.
void EventDispatcher::ForgetConnection(HttpConnection* connection) {
  Dispatchers& d = dispatchers();
  ScopedLock<Mutex> lock(d.mutex);
  for (EventDispatcher* each : d.all) each->RemoveWaiter(connection);
}

uint32_t EventDispatcher::LastId() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return last_id_;
}

void EventDispatcher::SetLastId(uint32_t id) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  last_id_ = id % kIdModulus;
}

size_t EventDispatcher::WaiterCount() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return waiters_.size();
}

size_t EventDispatcher::EventCount() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return events_.size();
}

// Gives back the hold AddWaiter took; the pointer is nulled so a second Release of the same waiter
// does nothing.
void EventDispatcher::Release(Waiter& waiter) {
  if (waiter.connection) waiter.connection->release_hold();
  waiter.connection = nullptr;
}

void EventDispatcher::Answer(Waiter& waiter) {
  if (!client_gone(waiter.connection)) SendEvents(waiter, last_id_);
  Release(waiter);
}

int EventDispatcher::AddWaiter(HttpConnection* connection, const BencEntity& reply, int64_t last_id) {
  qv_assert(network_lock_held());
  bool first = false;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    connection->add_hold();
    Waiter w;
    w.connection = connection;
    w.reply = reply;
    // -1 becomes the current id, so only events added after parking count as news.
    w.last_id = last_id == -1 ? static_cast<int64_t>(last_id_) : last_id;
    w.parked_ms = get_milliseconds();
    waiters_.push_front(std::move(w));
    // One too many: the oldest is answered now, with nothing new, so that
    // its client polls again.
    while (waiters_.size() > kMaxWaiters) {
      // With kMaxWaiters 64, parking the 65th answers the one at the back, the longest parked.
      Waiter oldest = std::move(waiters_.back());
      waiters_.pop_back();
      Answer(oldest);
    }
    first = !registered_;
    registered_ = true;
  }
  // Called outside the mutex and only once per dispatcher, since registered_ is never reset.
  if (first) OnFirstWaiter();
  return 0;
}

void EventDispatcher::RemoveWaiter(HttpConnection* connection) {
  qv_assert(network_lock_held());
  ScopedLock<RecursiveMutex> lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->connection == connection) {
      Release(*it);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t EventDispatcher::AddEvent(BencEntity data) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  // Ids wrap below kIdModulus: after 0x7ffffffe the next id is 0.
  last_id_ = (last_id_ + 1) % kIdModulus;
  events_.emplace_front();
  ApiEvent& e = events_.front();
  e.id = last_id_;
  e.data = std::move(data);
  // Any "id" the caller put in the data is replaced by the assigned one.
  e.data.erase("id");
  e.data.set_int64("id", e.id);
  while (events_.size() > kMaxEvents) events_.pop_back();
  return last_id_;
}

void EventDispatcher::DeliverEvents() {
  qv_assert(network_lock_held());
  ScopedLock<RecursiveMutex> lock(mutex_);
  uint64_t now = get_milliseconds();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = *it;
    if (client_gone(w.connection)) {
      // Nothing is written to a client that left.
      Release(w);
      it = waiters_.erase(it);
      continue;
    }
    // Unsigned difference of two millisecond readings; 60000 ms or more since parking answers the
    // waiter even without news.
    bool timed_out = now - w.parked_ms >= kWaitMs;
    // While nothing was ever kept, or the client holds the newest id, it
    // waits on, up to its time limit.
    bool news = !events_.empty() && static_cast<int64_t>(events_.front().id) != w.last_id;
    if (!news && !timed_out) {
      ++it;
      continue;
    }
    if (news) {
      // Appends newest first until the waiter's own id is reached: with kept ids 7, 6, 5 and a
      // waiter at 5 it gets 7 and 6; a waiter whose id is no longer kept gets every kept event.
      for (const ApiEvent& e : events_) {
        if (static_cast<int64_t>(e.id) == w.last_id) break;
        AppendEvent(w, e.data);
      }
    }
    Answer(w);
    it = waiters_.erase(it);
  }
}

}  // namespace SyncApiEvents
