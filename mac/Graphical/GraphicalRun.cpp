// The graphical run: GTK's main loop on the process main thread, the core
// main on a thread of its own with a large stack. The main thread waits
// until the core is up (or its start ended, as a second start that handed
// its arguments to the running one does), then serves the main loop; the
// core's events reach it posted to that loop. Only where the toolkit
// library is built.
#include "mac/Graphical/GraphicalRun.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "DesktopUI/SyncUIListenerController.h"
#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "desktop/DesktopUI.h"
#include "desktop/SyncDesktopLogic.h"
#include "desktop/WindowMaker.h"
#include "foundation/Clock.h"
#include "foundation/Version.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "gtk/GtkToolkit.h"
#include "gtk/GtkWindowMaker.h"
#include "gtk/MainLoopPost.h"
#include "gtk/TrayIndicator.h"
#include "mac/Graphical/ShellParts.h"
#include "mac/Sources/ProcessEntry.h"
#include "net/NetworkState.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/settings.h"
#include "shell/CoreTray.h"
#include "shell/MacSyncListenerNotifier.h"
#include "shell/PrefsController.h"
#include "shell/ShellDefaults.h"
#include "shell/StartupWait.h"
#include "startup/CoreMessageLoop.h"
#include "startup/InstanceChannel.h"
#include "startup/UpdateCycle.h"
#include "startup/wndmain.h"
#include "sync/WakeCheck.h"

namespace {

// The core main thread's stack: the core's start-up and its deepest
// recursions were written for a main thread's stack, not a default
// thread's.
constexpr size_t kCoreStackBytes = 16u << 20;

// The shell value the desktop windows read for their web inspector.
constexpr char kWebInspectorKey[] = "WebKitDeveloperExtras";

// The run's state; everything but the core thread's result is touched on
// the main thread only.
struct Run {
  int argc = 0;
  const char* const* argv = nullptr;
  // What the core's wiring installs for this run.
  RunServices services;
  StartupWait wait;
  pthread_t core_thread{};
  // Under the wait's mutex: the core main has returned, and with what.
  bool core_returned = false;
  int core_result = 0;

  GMainLoop* loop = nullptr;
  bool quit_requested = false;
  bool core_shut_down = false;

  std::unique_ptr<MacSyncListenerNotifier> notifier;
  // Registered with the registry (and through it with the core) until
  // the quit or the core's own shutdown.
  bool notifier_registered = false;
  // The shell's services (notifications, icons, the file-manager link,
  // the receivers of handed-over paths, the clipboard watch).
  ShellParts parts;
  std::unique_ptr<ShellDefaults> defaults;
  std::unique_ptr<PrefsController> prefs;
  std::unique_ptr<CoreTray> tray_core;
  std::unique_ptr<TrayIndicator> tray;
  ConfigListener reachability;
  WakeCheck wake;
  bool config_loaded = false;
};

Run* g_run = nullptr;
// The code the core's shutdown ended with.
std::atomic<int> g_exit_code{0};

// The notifications the tray follows.
const char* const kTrayNames[] = {kOnSyncPaused,          kOnSyncResumed,        kOnSyncFolderPaused,
                                  kOnSyncFolderResumed,   kOnFolderStartSyncing, kOnRequestStateChanged,
                                  kOnNotificationChanged, kOnNewAccessRequest,   kOnConfigLoaded};

void on_settings_loaded(Run& run);
void on_config_loaded(Run& run);
void on_core_shut_down(Run& run);

// Any thread: the shutdown's word runs on the main loop later, after
// every notification posted before it.
void post_core_shut_down() {
  PostToMainLoop([] {
    if (g_run) on_core_shut_down(*g_run);
  });
}

// The core's events reach the run, and later the shell's services, through
// one notifier, on the main loop; it exists before the core starts, so
// that the settings' loading reaches it.
void observe_core(Run& run) {
  run.notifier = std::make_unique<MacSyncListenerNotifier>(PostToMainLoop);
  run.notifier->AddObserver(kOnSettingsLoaded, [&run](const ShellNotification&) { on_settings_loaded(run); });
  run.notifier->AddObserver(kOnConfigLoaded, [&run](const ShellNotification&) { on_config_loaded(run); });
  for (const char* name : kTrayNames)
    run.notifier->AddObserver(name, [&run](const ShellNotification& n) {
      if (run.tray) run.tray->OnNotification(n.name);
    });
  SyncUIListenerController::GetInstance()->AddListener(run.notifier.get(), kMacSyncListenerName);
}

// Before the core shuts down (its manager goes with it): nothing more is
// delivered to the shell.
void stop_observing(Run& run) {
  run.parts.Stop();
  if (!run.notifier_registered) return;
  run.notifier_registered = false;
  SyncUIListenerController::GetInstance()->RemoveListener(run.notifier.get());
}

// Where the core's shutdown ends: instead of ending the process it lets
// the core main's loop end (so its thread returns) and tells the main loop.
void core_exit(int code) {
  g_exit_code.store(code);
  if (CoreMessageQueue* queue = CoreMessageQueue::Instance()) queue->Post(kCoreMsgLoopQuit, 0, nullptr);
  post_core_shut_down();
}

void* core_thread(void* data) {
  Run& run = *static_cast<Run*>(data);
  CoreStartSignal signal{run.wait.getMutex(), run.wait.getCond(), run.wait.getDone()};
  int result = CoreMain(run.argc, run.argv, &signal, run.services);
  // A start that ended early never signalled: the main thread is still
  // waiting for word.
  run.wait.lock();
  run.core_returned = true;
  run.core_result = result;
  run.wait.setDone(run.wait.done() + 1);
  run.wait.signal();
  run.wait.unlock();
  return nullptr;
}

// A quit from the menu or a signal: the windows close and the core shuts
// down in order; the loop ends when it reports that it has.
void request_quit(Run& run) {
  DesktopUI::GetInstance()->CloseAllWindows();
  if (run.core_shut_down) {
    g_main_loop_quit(run.loop);
    return;
  }
  if (run.quit_requested) return;
  run.quit_requested = true;
  // A shutdown already under way tells the run when it is over.
  if (CoreShutdownStarted()) return;
  log_info(0x8000, "Graphical run: quit requested, shutting the core down");
  stop_observing(run);
  PostAppMessage(kAppMsgQuit, nullptr);
}

gboolean on_quit_signal(gpointer) {
  if (g_run) request_quit(*g_run);
  return G_SOURCE_CONTINUE;
}

void on_core_shut_down(Run& run) {
  run.core_shut_down = true;
  // A shutdown the shell did not ask for (the API, the first-run window):
  // its manager is gone, and the registrations with it.
  run.notifier_registered = false;
  run.parts.Stop();
  DesktopUI::GetInstance()->CloseAllWindows();
  run.tray.reset();
  g_main_loop_quit(run.loop);
}

// "2.3.7" of "Corvenloft Sync 2.3.7".
std::string own_version() {
  std::string text = GetVersionText();
  size_t space = text.rfind(' ');
  return space == std::string::npos ? text : text.substr(space + 1);
}

void on_settings_loaded(Run& run) {
  bool graphical;
  {
    CoreLock lock;
    graphical = g_settings.gui_run;
  }
  // A configuration that turned "use_gui" off: no tray and no windows.
  if (!graphical || run.tray) return;
  run.defaults = std::make_unique<ShellDefaults>(ShellDefaultsPath());
  run.defaults->Load();
  // A start with "--debug" opens the windows with the web inspector; any
  // other start takes back what a debug start turned on.
  if (SyncManager::Instance()->GetCommandLine().Find("debug"))
    run.defaults->SetBool(kWebInspectorKey, true);
  else if (run.defaults->Has(kWebInspectorKey))
    run.defaults->Remove(kWebInspectorKey);
  PrefsHooks hooks;
  hooks.apply_network = [] { ApplyNetworkSettings(false, true); };
  hooks.enable_notifications = [](bool on) { SyncUIListenerController::GetInstance()->EnableUserNotifications(on); };
  // User notifications follow "notify_complete" once the shell's parts
  // start below.
  run.prefs = std::make_unique<PrefsController>(*run.defaults, hooks);

  // A newer version than the one that ran last.
  qstring previous = run.defaults->GetText("APPLICATION_VERSION");
  if (previous.empty()) previous = "0.0.0";
  const std::string current = own_version();
  if (VersionComparator::IsGreater(current.c_str(), previous.c_str())) {
    log_info(0x8000, "Graphical run: updated from version %s to %s", previous.c_str(), current.c_str());
    run.defaults->SetText("APPLICATION_VERSION", current.c_str());
  }

  // The tray finds the manager anew each time: the core's shutdown deletes
  // it before the run hears that the core has shut down.
  run.tray_core = std::make_unique<CoreTray>(nullptr, SyncUIListenerController::GetInstance(), DesktopUI::GetInstance(),
                                             [&run] { request_quit(run); });
  run.tray = std::make_unique<TrayIndicator>(*run.tray_core, "qvsync", TrayIconFolder());
  ShellParts::Options options;
  options.storage_folder = GetStoragePath().c_str();
  // One notifier for the whole shell: a second one would show every
  // desktop notification and alert twice.
  options.notifier = run.notifier.get();
  run.parts.Start(options);

  // The first start of the desktop: start at login from now on.
  const qstring last = run.defaults->GetText("lastStarted");
  if (last.empty() || last == "0") {
    run.defaults->SetText("lastStarted", string_fmt("%d", static_cast<int>(seconds_clock())));
    if (!run.prefs->SetAutoStart(true)) log_error("Graphical run: the start at login could not be set up");
  }
  run.prefs->Refresh();

  const bool after_update = run.defaults->GetBool("UpdateType");
  if (run.defaults->Has("UpdateType")) run.defaults->Remove("UpdateType");
  if (!after_update && !StartMinimized()) DesktopUI::GetInstance()->ShowMainWindow();
  log_info(0x8000, "Graphical run: tray shown%s", StartMinimized() ? ", started minimized" : "");
}

void on_config_loaded(Run& run) {
  if (run.config_loaded) return;
  run.config_loaded = true;
  run.reachability.OnConfigLoaded();
  if (run.prefs) run.prefs->UpgradeConfig();
  CoreLock lock;
  StartUpdateCycle();
}

// Once a second: a wake from sleep counts as a new wired network.
gboolean on_tick(gpointer) {
  if (g_run && g_run->wake.Woke()) {
    log_info(0x8000, "Graphical run: woke from sleep");
    NetworkState::GetInstance()->SetNetworkType(kNetworkWired);
  }
  return G_SOURCE_CONTINUE;
}

// A "qvsync://" link given to this start or handed over by a later one
// opens in the main window's link form, where the user chooses the folder's
// place: a link clicked anywhere never adds a folder unasked. Before the
// core is up it waits in the desktop logic's queue.
void open_link(const char* link) {
  log_info(0x8000, "Graphical run: a link goes to the main window");
  SyncDesktopLogic::GetInstance()->OpenUrl(link);
}

// A later start from the desktop's menu, with nothing to hand over: the
// main window comes forward (opened again when it was closed), as the
// program's entry in the menu is the way back to a window once closed.
void show_main_window() {
  PostToMainLoop([] {
    if (g_run && g_run->tray) {
      log_info(0x8000, "Graphical run: a later start brings the main window forward");
      DesktopUI::GetInstance()->ShowMainWindow();
    }
  });
}

bool start_core_thread(Run& run) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kCoreStackBytes) == 0 &&
            pthread_create(&run.core_thread, &attr, core_thread, &run) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

bool OpenDisplay() { return gtk_init_check(nullptr, nullptr); }

int RunGraphical(int argc, const char* const* argv) {
  Run run;
  run.argc = argc;
  run.argv = argv;
  g_run = &run;
  g_settings.gui_run = true;

  // Desktop functions and windows on this thread's main loop (made here, on
  // that thread), where the core's shutdown ends and where a handed-over
  // link goes: the core's start-up wiring installs them.
  static GtkToolkit toolkit;
  static GtkWindowMaker maker;
  run.services.toolkit = &toolkit;
  run.services.window_maker = &maker;
  run.services.core_exit = core_exit;
  run.services.link_receiver = open_link;
  run.services.path_receiver = ShellParts::OpenPath;
  run.services.show_receiver = show_main_window;
  observe_core(run);
  run.notifier_registered = true;

  run.wait.lock();
  if (!start_core_thread(run)) {
    run.wait.unlock();
    log_error("Graphical run: the core thread could not be started");
    stop_observing(run);
    g_run = nullptr;
    return 1;
  }
  while (run.wait.done() == 0) run.wait.wait();
  const bool returned = run.core_returned;
  run.wait.unlock();
  if (returned) {
    // Its start failed, or it handed this start's arguments over.
    pthread_join(run.core_thread, nullptr);
    stop_observing(run);
    g_run = nullptr;
    return run.core_result;
  }

  run.loop = g_main_loop_new(nullptr, FALSE);
  guint term = g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  guint tick = g_timeout_add_seconds(1, on_tick, nullptr);
  g_main_loop_run(run.loop);
  g_source_remove(tick);
  g_source_remove(interrupt);
  g_source_remove(term);
  g_main_loop_unref(run.loop);

  run.tray.reset();
  run.tray_core.reset();
  pthread_join(run.core_thread, nullptr);
  g_run = nullptr;
  SetInstanceLinkReceiver(nullptr);
  SetInstanceShowReceiver(nullptr);
  SetDesktopWindowMaker(nullptr);
  return g_exit_code.load();
}
