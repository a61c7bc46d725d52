// The unit of work that other threads hand to the sync thread. A message is
// allocated by its poster and, once posted, belongs to the sync thread's
// queue: it is destroyed after it has executed, or unexecuted when the queue
// drops it. A message that keeps something alive for its work (a socket hold)
// gives it back in its destructor when it never ran.
#pragma once

class SyncThreadMessage {
 public:
  SyncThreadMessage() = default;
  virtual ~SyncThreadMessage() = default;
  SyncThreadMessage(const SyncThreadMessage&) = delete;
  SyncThreadMessage& operator=(const SyncThreadMessage&) = delete;

  // The work; runs on the sync thread with the core lock held.
  virtual void Execute() = 0;
};
