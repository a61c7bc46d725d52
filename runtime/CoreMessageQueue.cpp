// The core main thread's message queue: posts from any thread under the
// queue's mutex, an automatic-reset event to wake the core main thread, and
// the three posting calls the rest of the core uses.
#include "runtime/CoreMessageQueue.h"

#include <atomic>

#include "foundation/Event.h"
#include "foundation/templates.h"
#include "runtime/NetworkLock.h"

namespace {

std::atomic<CoreMessageQueue*> g_queue{nullptr};

}  // namespace

CoreMessageQueue::CoreMessageQueue() : event_(CreateEvent(false, false)) {}

CoreMessageQueue::~CoreMessageQueue() { CloseHandle(event_); }

CoreMessageQueue* CoreMessageQueue::Instance() { return g_queue.load(std::memory_order_acquire); }

void CoreMessageQueue::CreateInstance() {
  if (Instance()) return;
  g_queue.store(new CoreMessageQueue, std::memory_order_release);
}

void CoreMessageQueue::DestroyInstance() { delete g_queue.exchange(nullptr); }

void CoreMessageQueue::Post(uint32_t code, uint64_t word, void* pointer) {
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    messages_.push_back(CoreMessage{this, code, word, pointer});
  }
  SetEvent(event_);
}

bool CoreMessageQueue::Take(CoreMessage* out, int64_t timeout_ms) {
  for (;;) {
    {
      ScopedLock<RecursiveMutex> lock(mutex_);
      if (!messages_.empty()) {
        *out = messages_.front();
        messages_.pop_front();
        // More waiting: leave the event set for the next call.
        if (!messages_.empty()) SetEvent(event_);
        return true;
      }
    }
    if (!WaitForEvent(event_, timeout_ms)) {
      ScopedLock<RecursiveMutex> lock(mutex_);
      if (messages_.empty()) return false;
    }
  }
}

size_t CoreMessageQueue::Size() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return messages_.size();
}

void PostAppMessage(uint64_t subcode, void* pointer) {
  qv_assert(subcode > 255 || pointer != nullptr);
  if (CoreMessageQueue* q = CoreMessageQueue::Instance()) q->Post(kCoreMsgApp, subcode, pointer);
}

void PostTimerMessage() {
  qv_assert(network_lock_held());
  if (CoreMessageQueue* q = CoreMessageQueue::Instance()) q->Post(kCoreMsgTimer, 0, nullptr);
}

void PostShutdownMessage() {
  if (CoreMessageQueue* q = CoreMessageQueue::Instance()) q->Post(kCoreMsgShutdown, 0, nullptr);
}
