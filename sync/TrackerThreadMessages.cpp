// Tracker answers and failures on their way to the sync thread (see
// TrackerThreadMessages.h).
#include "sync/TrackerThreadMessages.h"

#include <atomic>

#include "runtime/SyncMessageThread.h"
#include "sync/SyncTracker.h"

namespace {

// Atomic, so a poster can be set or cleared on one thread while connections post on another. Null
// means the sync thread.
std::atomic<TrackerMessagePoster> g_poster{nullptr};

}  // namespace

SyncProcessPeersFromTracker::SyncProcessPeersFromTracker(const uint8_t* body, size_t length, const SockAddr& tracker,
                                                         bool zrt)
    : tracker_(tracker), zrt_(zrt) {
  // The body is copied here, so the caller's buffer need not outlive OnMessage.
  body_.append(body, static_cast<int64_t>(length));
}

void SyncProcessPeersFromTracker::Execute() {
  SyncTracker::OnResponse(body_.begin(), static_cast<size_t>(body_.size()), tracker_, zrt_);
}

void SyncProcessTrackerErrorMessage::Execute() { SyncTracker::OnError(tracker_, zrt_); }

void post_tracker_message(SyncThreadMessage* message) {
  // The poster is loaded once, so one cleared in between is never called as null.
  if (TrackerMessagePoster poster = g_poster.load())
    poster(message);
  else
    SyncMessageThread::PostMessage(message);
}

void set_tracker_message_poster(TrackerMessagePoster poster) { g_poster.store(poster); }
