// The posted messages of the core main thread: a code, a 64-bit word and a
// pointer, queued first-in first-out by any thread and served one at a time
// by the core main thread (the once-a-second timer, application messages,
// the shutdown request).
#pragma once

#include <cstdint>
#include <deque>

#include "foundation/Mutex.h"

struct Event;
class CoreMessageQueue;

// Message codes.
constexpr uint32_t kCoreMsgShutdown = 0x7FFE;  // word: the signal number or 0
constexpr uint32_t kCoreMsgTimer = 0x7FFF;
constexpr uint32_t kCoreMsgApp = 0x8004;  // word: the sub-code
constexpr uint32_t kCoreMsgShutdownCheck = 0x800B;
constexpr uint32_t kCoreMsgShutdownDone = 0x8011;
constexpr uint32_t kCoreMsgLoopQuit = 0x8012;  // ends the loop with the word

// Application sub-codes (code 0x8004).
constexpr uint64_t kAppMsgSettingsTransaction = 257;  // pointer: a SettingsTransaction
constexpr uint64_t kAppMsgQuit = 259;
constexpr uint64_t kAppMsgSaveSettings = 260;
constexpr uint64_t kAppMsgNetworkSettingsApplied = 262;
constexpr uint64_t kAppMsgQuitCompleted = 263;
constexpr uint64_t kAppMsgTransferRemoved = 265;
constexpr uint64_t kAppMsgSettingsChanged = 298;
constexpr uint64_t kAppMsgDesktopUI = 313;

struct CoreMessage {
  CoreMessageQueue* queue = nullptr;
  uint32_t code = 0;
  uint64_t word = 0;
  void* pointer = nullptr;
};

class CoreMessageQueue {
 public:
  CoreMessageQueue();
  // Messages still queued are dropped (their pointers are not owned).
  ~CoreMessageQueue();
  CoreMessageQueue(const CoreMessageQueue&) = delete;
  CoreMessageQueue& operator=(const CoreMessageQueue&) = delete;

  // The process's queue, made during start-up; null before (posts then go
  // nowhere).
  static CoreMessageQueue* Instance();
  static void CreateInstance();
  // For tests: drops the process's queue.
  static void DestroyInstance();

  // Any thread.
  void Post(uint32_t code, uint64_t word, void* pointer);
  // Waits up to `timeout_ms` (-1: no limit) for a message and takes the
  // oldest; false when none came.
  bool Take(CoreMessage* out, int64_t timeout_ms);
  size_t Size();

 private:
  RecursiveMutex mutex_;
  std::deque<CoreMessage> messages_ GUARDED_BY(mutex_);
  Event* event_;  // automatic reset, signalled on every post
};

// Posts code 0x8004 with the sub-code. Sub-codes up to 255 must carry a
// pointer (a post without one is reported, and still posted).
void PostAppMessage(uint64_t subcode, void* pointer);
// Posts the timer message; the caller (the transfer session's tick on the
// network thread) holds the network lock.
void PostTimerMessage();
// Posts the shutdown request with word 0 (the developer API).
void PostShutdownMessage();
