// What tracker connections hand the sync thread: an answer (its body, the
// tracker and whether it came over zRT) and a connection's end. Executed
// with the core lock held, they run the tracker client's handlers
// (sync/SyncTracker.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"

class SyncProcessPeersFromTracker : public SyncThreadMessage {
 public:
  SyncProcessPeersFromTracker(const uint8_t* body, size_t length, const SockAddr& tracker, bool zrt);
  void Execute() override;

 private:
  Vector<uint8_t> body_;
  SockAddr tracker_;
  bool zrt_;
};

class SyncProcessTrackerErrorMessage : public SyncThreadMessage {
 public:
  SyncProcessTrackerErrorMessage(const SockAddr& tracker, bool zrt) : tracker_(tracker), zrt_(zrt) {}
  void Execute() override;

 private:
  SockAddr tracker_;
  bool zrt_;
};

// Hands a message to the sync thread (or, when set, to a test's poster).
void post_tracker_message(SyncThreadMessage* message);
using TrackerMessagePoster = void (*)(SyncThreadMessage* message);
// Null puts the sync thread back.
void set_tracker_message_poster(TrackerMessagePoster poster);
