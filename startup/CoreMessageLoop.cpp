// The core main thread after start-up: the message loop, the once-a-second
// timer that turns a recorded signal into the shutdown request, the settings
// save with its counters, and the shutdown sequence, performed once, that
// saves the state files and stops the threads in order before the process
// ends.
#include "startup/CoreMessageLoop.h"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/SyncApi.h"
#include "api/SyncDevApiV2.h"
#include "core/NetworkSettings.h"
#include "core/SettingsTransaction.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "http/HttpListenConnection.h"
#include "net/NetworkState.h"
#include "net/NetworkThread.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

// Written by the signal handler: only a plain store of a lock-free atomic,
// which is safe there.
volatile sig_atomic_t g_signal_number = 0;
// Read by the network thread too (CoreTimerHasWork).
std::atomic<bool> g_signal_handled{false};
std::atomic<bool> g_settings_changed{true};
bool g_in_timer = false;
std::atomic<bool> g_save_every_tick{false};

std::atomic<bool> g_shutdown_started{false};
void (*g_exit_function)(int) = exit;
Thread* g_network_thread = nullptr;
Thread* g_disk_thread = nullptr;

int64_t g_run_time_start = 0;

std::mutex g_exit_mutex;
int32_t g_exit_code = 0;
qstring g_exit_message;

void on_shutdown_signal(int signal_number) { g_signal_number = signal_number; }

void on_hangup(int) {}

void install(int signal_number, void (*handler)(int), int flags, int blocked1, int blocked2) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (blocked1) sigaddset(&action.sa_mask, blocked1);
  if (blocked2) sigaddset(&action.sa_mask, blocked2);
  sigaction(signal_number, &action, nullptr);
}

// What the timer does, read by the timer and by CoreTimerHasWork alike.
bool signal_unhandled() { return g_signal_number != 0 && !g_signal_handled.load(); }
bool saves_this_tick() { return g_save_every_tick.load() && !g_shutdown_started.load(); }

void handle_timer() {
  if (g_in_timer) return;
  g_in_timer = true;
  TorrentSession* session = TorrentSession::Instance();
  if (!session->IsShuttingDown()) {
    if (g_settings_changed.exchange(false)) PostAppMessage(kAppMsgSettingsChanged, nullptr);
    if (signal_unhandled()) {
      const int signal_number = g_signal_number;
      g_signal_handled = true;
      log_error("Received shutdown request via signal %d", signal_number);
      if (CoreMessageQueue* q = CoreMessageQueue::Instance())
        q->Post(kCoreMsgShutdown, static_cast<uint64_t>(signal_number), nullptr);
    } else if (saves_this_tick()) {
      SaveSettingsWithCounters();
      if (SyncManager* manager = SyncManager::ExistingInstance()) {
        CoreLock lock;
        if (manager->IsReady()) manager->SaveConfig();
      }
    }
  }
  g_in_timer = false;
}

void handle_app_message(uint64_t subcode, void* pointer) {
  if (subcode <= 255) {
    // Posted by the network side to make sure the network lock has been
    // passed once; nothing else to do.
    NetworkLock lock;
    return;
  }
  switch (subcode) {
    case kAppMsgSettingsTransaction: {
      SettingsTransaction* transaction = static_cast<SettingsTransaction*>(pointer);
      if (transaction) {
        transaction->Commit();
        delete transaction;
      }
      ApplyNetworkSettings(false, true);
      break;
    }
    case kAppMsgQuit: CoreShutdown(); break;
    case kAppMsgSaveSettings: SaveSettingsWithCounters(); break;
    default: break;
  }
}

}  // namespace

void InstallShutdownSignalHandlers() {
  // The record starts empty here and nothing later clears it: a signal that
  // arrives at any point from now on reaches the timer.
  g_signal_handled = false;
  g_signal_number = 0;
  // SA_RESETHAND: the first signal is recorded, a second one takes the
  // default action and ends the process.
  install(SIGINT, on_shutdown_signal, SA_RESETHAND, SIGHUP, SIGTERM);
  install(SIGTERM, on_shutdown_signal, SA_RESETHAND, SIGHUP, SIGINT);
  install(SIGHUP, SIG_IGN, 0, 0, 0);
}

void InstallHangupHandler() { install(SIGHUP, on_hangup, 0, SIGINT, SIGTERM); }

void ResetTimerState() {
  g_settings_changed.store(true);
  g_in_timer = false;
}

void RecordShutdownSignal(int signal_number) { on_shutdown_signal(signal_number); }

void SetCoreExitFunction(void (*exit_function)(int)) { g_exit_function = exit_function ? exit_function : exit; }

void SetSaveEveryTick(bool on) { g_save_every_tick.store(on); }

bool CoreTimerHasWork() { return g_settings_changed.load() || signal_unhandled() || saves_this_tick(); }

void SetCoreThreads(Thread* network_thread, Thread* disk_thread) {
  g_network_thread = network_thread;
  g_disk_thread = disk_thread;
}

void StartRunTimeCount() { g_run_time_start = seconds_clock(); }

int64_t GrowCounter(int64_t counter, int64_t add, int64_t limit) {
  if (counter < 0) counter = 0;
  if (add <= 0) return counter > limit ? limit : counter;
  return counter >= limit || add > limit - counter ? limit : counter + add;
}

bool SaveSettingsWithCounters() {
  TorrentSession* session = TorrentSession::Instance();
  g_settings.tu = GrowCounter(session->StartUploadTotal(), session->UploadedSinceStart(), INT64_MAX);
  g_settings.td = GrowCounter(session->StartDownloadTotal(), session->DownloadedSinceStart(), INT64_MAX);
  g_settings.v = 0x2030007;
  int64_t now = seconds_clock();
  int64_t elapsed = g_run_time_start > 0 && now > g_run_time_start ? now - g_run_time_start : 0;
  g_settings.rt = GrowCounter(g_settings.rt, elapsed, INT64_MAX);
  g_run_time_start = now;
  // The run time since the first start grows by the seconds of this run that
  // were not yet counted.
  g_settings.runtime_since_born = static_cast<int32_t>(GrowCounter(g_settings.runtime_since_born, elapsed, INT32_MAX));
  return Settings::Save();
}

void DispatchCoreMessage(const CoreMessage& message) {
  switch (message.code) {
    case kCoreMsgShutdown: CoreShutdown(); break;
    case kCoreMsgTimer: handle_timer(); break;
    case kCoreMsgApp: handle_app_message(message.word, message.pointer); break;
    case kCoreMsgShutdownCheck:
    case kCoreMsgShutdownDone:
    case kCoreMsgLoopQuit: break;
    default: qv_assert(false); break;
  }
}

uint64_t ServeCoreMessages() {
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  if (!queue) {
    qv_assert(false);
    return 0;
  }
  for (;;) {
    CoreMessage message;
    if (!queue->Take(&message, -1)) continue;
    if (message.code == kCoreMsgLoopQuit) return message.word;
    DispatchCoreMessage(message);
  }
}

void SetExitState(int32_t code, const char* message) {
  std::lock_guard<std::mutex> lock(g_exit_mutex);
  g_exit_code = code;
  g_exit_message = message;
}

int32_t GetExitCode() {
  std::lock_guard<std::mutex> lock(g_exit_mutex);
  return g_exit_code;
}

qstring GetExitMessage() {
  std::lock_guard<std::mutex> lock(g_exit_mutex);
  return g_exit_message;
}

bool CoreShutdownStarted() { return g_shutdown_started.load(); }

void CoreShutdown() {
  if (g_shutdown_started.exchange(true)) return;
  // First of all: folders, the scanner and disk jobs poll this to stop early.
  set_shutdown_flag();
  // A change of network would bind the ports again and restart the folders
  // that are about to go.
  NetworkState::GetInstance()->EndRebuilds();

  SyncManager* manager = SyncManager::ExistingInstance();
  if (manager && !manager->IsShuttingDown()) manager->DoShutdown();

  SaveSettingsWithCounters();

  {
    // No datagram is taken and no connection accepted from now on.
    NetworkLock lock;
    udp_managers_set_closing();
    TorrentSession::Instance()->CloseListenPorts();
    http_stop_listener();
  }
  DiskIO::SetStopping();

  TorrentSession* session = TorrentSession::Instance();
  for (int poll = 0;; poll++) {
    uint32_t state = session->GetShutdownState();
    if (Stat::IsIdle() && (state == 0 || poll >= 199)) break;
    sleep_ms(50);
  }

  // The datagram sockets close, and their receive threads end.
  udp_managers_close();
  SyncDevApiV2::UnregisterRoutes();
  SyncApi::Unregister();
  PostAppMessage(kAppMsgQuitCompleted, nullptr);

  if (g_network_thread) network_join_thread(g_network_thread);
  if (manager) {
    manager->StopSyncThread();
    SyncManager::DeleteInstance();
  }
  if (g_disk_thread) DiskIO::Stop(g_disk_thread);
  log_error("Shutdown complete");
  qstring message = GetExitMessage();
  if (!message.empty()) fprintf(stderr, "%s", message.c_str());
  log_wait_archivers();
  log_close();
  fflush(stderr);
  g_exit_function(GetExitCode());
}
