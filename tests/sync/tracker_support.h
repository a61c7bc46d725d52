// Pieces of the tracker client's tests and fuzz target: what tracker
// connections post for the sync thread, kept until the test runs it as the
// sync thread would, and a discovery configuration that names one tracker.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "foundation/SockAddr.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/SyncDiscovery.h"

namespace trackertest {

struct Posted {
  std::mutex mutex;
  std::vector<SyncThreadMessage*> messages;
};

inline Posted& posted() {
  static Posted p;
  return p;
}

// The poster to give set_tracker_message_poster: keeps the message.
inline void Capture(SyncThreadMessage* m) {
  std::lock_guard<std::mutex> g(posted().mutex);
  posted().messages.push_back(m);
}

// Runs the kept messages under the core lock; how many ran.
inline size_t DeliverCaptured() {
  std::vector<SyncThreadMessage*> taken;
  {
    std::lock_guard<std::mutex> g(posted().mutex);
    taken.swap(posted().messages);
  }
  CoreLock lock;
  for (SyncThreadMessage* m : taken) {
    m->Execute();
    delete m;
  }
  return taken.size();
}

// Chooses the tracker `*tracker` names at each call (a test may move it).
class FixedTracker : public DiscoveryConfig {
 public:
  explicit FixedTracker(const SockAddr* tracker) : tracker_(tracker) {}
  SockAddr ChooseTracker() override { return *tracker_; }

 private:
  const SockAddr* tracker_;
};

}  // namespace trackertest
