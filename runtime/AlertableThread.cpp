// Starting, alerting and stopping a core worker thread.
#include "runtime/AlertableThread.h"

#include "foundation/Clock.h"
#include "foundation/Event.h"

AlertableThread::AlertableThread() : alert_event_(CreateEvent(false, false)), time_(seconds_clock()) {}

AlertableThread::~AlertableThread() { CloseHandle(alert_event_); }

int AlertableThread::Run() { return 0; }

void* AlertableThread::ThreadMain(void* self) {
  static_cast<AlertableThread*>(self)->Run();
  return nullptr;
}

bool AlertableThread::Start(Thread* handle) { return handle->start(&AlertableThread::ThreadMain, this, &thread_id_); }

void AlertableThread::Stop(Thread* handle) {
  if (!handle->running.load()) return;
  handle->running.store(false);
  // The flag goes up before the alert so that the woken body sees it at once.
  stop_.store(true, std::memory_order_release);
  Alert();
  handle->join();
}

void AlertableThread::Alert() { SetEvent(alert_event_); }
