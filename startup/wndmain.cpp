// The core main's start-up, in its fixed order: debug options and the log,
// clocks and random seeding, command line and configuration, storage folder
// and single-instance lock, the log file, signals, the settings with the
// configuration applied, the disk I/O thread and the message queue, the
// developer API routes, the network thread, the listening ports, the sync
// manager; then the core message loop.
#include "startup/wndmain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DesktopUI/SyncWebInterface.h"
#include "api/SyncApi.h"
#include "core/CommandLine.h"
#include "core/LanguageFiles.h"
#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"
#include "desktop/DesktopUI.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/Random.h"
#include "foundation/SocketUtil.h"
#include "foundation/SysEnv.h"
#include "foundation/Thread.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "http/HtmlUIStorage.h"
#include "http/HttpListenConnection.h"
#include "identity/MasterFolderController.h"
#include "identity/UserIdentity.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "platform/AutoStart.h"
#include "platform/PrivateFiles.h"
#include "reports/FeedbackSender.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "shell/ShellLanguage.h"
#include "startup/CoreMessageLoop.h"
#include "startup/CrashReporter.h"
#include "startup/FirstWebPassword.h"
#include "startup/InstanceChannel.h"
#include "startup/LayerServices.h"
#include "startup/TestClockControl.h"
#include "sync/SyncFolder.h"
#include "transfer/BlockCache.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

const char kMySyncSourceName[] = "MY_SYNC";

namespace {

const char kProductName[] = "Corvenloft Sync";
const char kTermsAddress[] = "https://corvenloft.example/sync/eula";
const char kTestSaveVariable[] = "QVSYNC_TEST_SAVE_EVERY_TICK";
// Tests of requests that meet a core still loading its state: the sync
// thread runs only its messages for this many milliseconds first.
const char kTestLoadDelayVariable[] = "QVSYNC_TEST_LOAD_DELAY_MS";

char g_version_text[48];
char g_long_version_text[64];
bool g_start_minimized = false;
bool g_start_hidden = false;
ThreadId g_core_main_thread{};

// Lives from start-up to the end of the process.
Thread* g_network_thread = nullptr;
Thread* g_disk_thread = nullptr;

const char* option_value(const CommandLine& cl, const char* name) {
  const CommandLineOption* o = cl.Find(name);
  return o && o->has_value() ? o->value(0) : nullptr;
}

int64_t option_int(const CommandLine& cl, const char* name) {
  const char* v = option_value(cl, name);
  return v ? string_to_int64(v) : 0;
}

// An absolute path: relative ones start at the working directory.
qstring absolute_path(const char* path) {
  if (is_absolute_path(path)) return qstring(path);
  qstring cwd = qstring::adopt(get_current_directory());
  return path_join(cwd, qstring(path));
}

void print_error_line(const char* text) { ConsolePrintLine(text); }

// A file of the storage folder as a user reads it (no doubled slash).
qstring storage_file_path(const char* name) { return path_join(GetStoragePath(), qstring(name)); }

// Someone who started the program by hand learns where its page is, once
// the web port listens, and with which log-in when the password is the one
// the daemon drew (`password_file`, else empty); or that it does not listen
// (the log says why).
void print_web_address(const qstring& password_file) {
  SockAddr address;
  qstring configured, user;
  {
    NetworkLock lock;
    address = http_listen_address();
    configured = g_webui_settings.listen;
    user = g_webui_settings.username ? g_webui_settings.username : "";
  }
  if (address.port == 0) {
    print_error_line(string_fmt("The web interface did not start on \"%s\"; the log %s says why", configured.c_str(),
                                storage_file_path("sync.log").c_str())
                         .c_str());
    return;
  }
  print_error_line(string_fmt("The web interface is at http://%A/gui/", address).c_str());
  if (password_file.empty()) return;
  // The path is quoted: the default storage folder's name has a blank.
  qstring login = string_fmt("Log in as \"%s\" with the password in \"%s\"", user.c_str(), password_file.c_str());
  print_error_line(login.c_str());
  log_error("The web interface is at http://%A/gui/: %s", address, login.c_str());
}

// The web interface's files: the "--uipath" folder when exactly one is
// given, else "ui.zip" beside the executable.
void set_up_web_interface_files(const CommandLine& cl) {
  HtmlUIStorage& store = HtmlUIStorage::GetInstance();
  const CommandLineOption* ui = cl.Find("uipath");
  if (ui && ui->value_count() == 1) {
    store.SetRootPath(absolute_path(ui->value(0)).c_str());
    return;
  }
  char exe[4096];
  get_executable_path(nullptr, exe, sizeof exe);
  qstring folder(exe);
  size_t slash = folder.rfind('/');
  folder.resize(slash == qstring::npos ? 0 : slash + 1);
  store.LoadArchive((folder + "ui.zip").c_str());
}

// The storage folder must belong to the user running the core, and nobody
// else may write to it: another user could plant files and links there that
// the core, perhaps running as root, would then write through. A folder the
// core did not make is never chmodded: the user decides.
bool check_storage_folder(qstring* error) {
  qstring folder = GetStoragePath();
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = string_fmt("Storage folder %s does not exist", folder.c_str());
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = string_fmt("Storage folder %s is not owned by the current user", folder.c_str());
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = string_fmt(
        "Storage folder %s is writable by other users (mode %03o); make it private, for "
        "example with chmod 700",
        folder.c_str(), static_cast<int>(st.st_mode & 0777));
    return false;
  }
  return true;
}

void clear_zrt_counters() {
  static const char* const kCounters[] = {"zrt_raw_send_em", "zrt_raw_send_sm", "zrt_raw_send_md", "zrt_raw_send_bg",
                                          "zrt_raw_send_hg", "zrt_raw_recv_em", "zrt_raw_recv_sm", "zrt_raw_recv_md",
                                          "zrt_raw_recv_bg", "zrt_raw_recv_hg"};
  for (const char* name : kCounters) Settings::SetFromNumber(Settings::FindByName(name), 0);
}

void deliver_settings_loaded() {
  SyncManager* manager = SyncManager::Instance();
  CoreLock lock;
  manager->listeners().Deliver([](SyncCoreListener* l) { l->OnSettingsLoaded(); });
}

void make_computer_id() {
  if (g_settings.computer_id && *g_settings.computer_id) return;
  uint8_t bytes[12];
  if (random_bytes(bytes, sizeof bytes) != sizeof bytes) return;
  char* text = base64_encode(bytes, sizeof bytes, nullptr, false, false);
  Settings::SetFromText(Settings::FindByName("computer_id"), text);
  free(text);
}

// Takes the lock, retrying every 100 ms at most 30 times.
bool lock_single_instance(SyncConfig& config, qstring* error) {
  for (int attempt = 0;; attempt++) {
    if (config.LockPidFile(error)) return true;
    if (attempt >= 30) return false;
    sleep_ms(100);
  }
}

void add_test_folder(const char* folder, const char* secret) {
  SyncManager* manager = SyncManager::Instance();
  for (;;) {
    {
      CoreLock lock;
      if (manager->IsReady()) break;
    }
    sleep_ms(200);
  }
  DebugLogging.store(true);
  CoreLock lock;
  int32_t error = 0;
  manager->AddFolderWithSecret(folder, secret, &error, 0, false, 0, 0, false);
  if (error != 0) log_error("Can't add test folder \"%s\": %d", folder, error);
}

// The channel later starts hand their arguments to; this start's own links,
// paths and desktop action are handled as theirs would be.
void start_instance_channel(InstanceRequest own) {
  static InstanceServer* server = new InstanceServer();  // serves until the process ends
  server->Start(InstanceSocketPath(GetStoragePath().c_str()), HandleInstanceRequest);
  if (!own.empty()) std::thread([own = std::move(own)] { HandleInstanceRequest(own); }).detach();
}

}  // namespace

const char* GetVersionText() { return g_version_text; }
const char* GetLongVersionText() { return g_long_version_text; }
bool StartMinimized() { return g_start_minimized; }
bool StartHidden() { return g_start_hidden; }

namespace {

// What the start-up phases hand on to each other.
struct StartState {
  int argc = 0;
  const char* const* argv = nullptr;
  CoreStartSignal* start_signal = nullptr;
  RunServices run;
  SyncManager* manager = nullptr;
  CommandLine cl;
  std::shared_ptr<SyncConfig> config;
  qstring test_folder;
  qstring test_secret;
  bool first_run = false;
  int64_t speed_limit = 0;
  int64_t rescan_interval = 0;
  // The file of the web password the daemon drew, while it is the one in
  // use; empty otherwise.
  qstring web_password_file;
  // This start holds the single-instance lock, so it serves the channel
  // that later starts hand their arguments to.
  bool holds_instance_lock = false;
};

// The plain arguments before the first option ("--" and a name): share
// links and paths.
std::vector<qstring> plain_arguments(int argc, const char* const* argv) {
  std::vector<qstring> args;
  for (int i = 1; i < argc && argv[i]; i++) {
    if (argv[i][0] == '-' && argv[i][1] == '-' && argv[i][2] != '\0') break;
    args.emplace_back(argv[i]);
  }
  return args;
}

// What this start asks of the core: its plain arguments, and the paths of
// the desktop actions "--share-paths" and "--add-to-sync" (absolute paths
// only; others are reported and left).
InstanceRequest instance_request(const StartState& s) {
  InstanceRequest request;
  request.args = plain_arguments(s.argc, s.argv);
  for (const CommandLineOption& o : s.cl.Records()) {
    if (o.kind != 1) continue;
    std::vector<qstring>* paths = string_compare_ci(o.name.c_str(), "share-paths") == 0   ? &request.share
                                  : string_compare_ci(o.name.c_str(), "add-to-sync") == 0 ? &request.add
                                                                                          : nullptr;
    if (!paths) continue;
    for (int i = 0; i < o.value_count(); i++) {
      const char* path = o.value(i);
      if (path && path[0] == '/')
        paths->emplace_back(path);
      else
        print_error_line(string_fmt("Not an absolute path, left: %s", path ? path : "").c_str());
    }
  }
  return request;
}

// A phase answers kGoOn, or the process's exit code when the start ends
// there.
constexpr int kGoOn = -1;

// Debug options and the log (standard error until the log file opens), the
// clocks, random seeding. The sync manager is made here.
int start_log_clocks_and_random(StartState& s) {
  DebugOptions::create();
  log_start();
  s.manager = SyncManager::Instance();
  s.manager->SetCommandLine(s.argc, s.argv);

  int64_t now = seconds_clock_refresh();
  set_start_time(now);
  g_core_main_thread = pthread_self();

  random_init();
  uint8_t probe[16];
  if (random_bytes(probe, sizeof probe) != sizeof probe) {
    ConsolePrint("Can't intialize CryptoAPI\n");
    return 1;
  }
  return kGoOn;
}

// Every seam from a lower layer to a higher one, before anything can call
// through it; a seam left unset ends the start with its name.
int wire_layers(StartState& s) {
  install_layer_services(*s.manager, s.run);
  std::vector<std::string> unset = unset_layer_services(*s.manager);
  if (unset.empty()) return kGoOn;
  for (const std::string& name : unset) {
    qstring text = string_fmt("Start-up wiring is incomplete: %s is not set", name.c_str());
    log_error("%s", text.c_str());
    print_error_line(text.c_str());
  }
  return 2;
}

// The command line; "--help" prints the options and ends the start.
int read_command_line(StartState& s) {
  s.cl.Parse(s.argc, s.argv);
  if (s.cl.Find("help")) {
    qstring usage = FormatUsage(kCoreCommandLineOptions, kCoreCommandLineOptionCount);
    fputs(usage.c_str(), stdout);
    fflush(stdout);
    return 2;
  }
  return kGoOn;
}

// The configuration file named by "--config", else the default one.
int read_configuration(StartState& s) {
  s.config = std::make_shared<SyncConfig>();
  if (const CommandLineOption* o = s.cl.Find("config")) {
    if (!o->has_value()) {
      print_error_line("Specify config file name.");
      return 2;
    }
    qstring path = absolute_path(o->value(0));
    if (!s.config->Load(path.c_str())) {
      print_error_line(s.config->error().c_str());
      log_info(0x8000, "Can't parse config file \"%s\": \"%s\"", path.c_str(), s.config->error().c_str());
      return 1;
    }
  } else if (!s.config->LoadDefault()) {
    print_error_line(s.config->error().c_str());
    return 1;
  }
  CoreLock lock;
  s.manager->SetConfig(s.config);
  return kGoOn;
}

// The storage folder ("--storage", the configuration's, or the default one),
// which must be the user's own; the test folder and the command-line limits
// are noted for later phases.
int choose_storage_folder(StartState& s) {
  s.test_folder = option_value(s.cl, "testfolder");
  s.test_secret = option_value(s.cl, "testsecret");
  if (const char* storage = option_value(s.cl, "storage")) {
    qstring full = absolute_path(storage);
    if (CreatePrivateDirectories(full.c_str())) SyncConfig::SetStoragePath(full.c_str());
  }
  if (GetStoragePath().empty()) {
    qstring folder;
    if (!DefaultStoragePath(&folder)) {
      print_error_line(
          "No storage folder: neither XDG_DATA_HOME nor HOME is set, or the folder can't be "
          "created; give one with --storage or \"storage_path\"");
      return 1;
    }
    SetStoragePath(folder.c_str());
  }
  qstring storage_error;
  if (!check_storage_folder(&storage_error)) {
    print_error_line(storage_error.c_str());
    return 1;
  }
  // Every state file is its owner's alone: those an older version left
  // readable to others become private before anything is opened.
  MakeFolderFilesPrivate(GetStoragePath().c_str());
  s.first_run = !is_regular_file(GetStorageFilePath("settings.dat").c_str());
  // A start at log-in starts this device: its configuration file and the
  // storage folder it was given, as absolute paths (the session starts it
  // elsewhere).
  std::vector<std::string> autostart;
  if (const char* config = option_value(s.cl, "config")) autostart = {"--config", absolute_path(config).c_str()};
  if (option_value(s.cl, "storage")) {
    autostart.push_back("--storage");
    autostart.push_back(GetStoragePath().c_str());
  }
  SetAutoStartArguments(autostart);
  s.speed_limit = option_int(s.cl, "speed_limit");
  s.rescan_interval = option_int(s.cl, "rescan_interval");
  return kGoOn;
}

// One core per storage folder (not for the test and maintenance runs).
int take_single_instance_lock(StartState& s) {
  if (s.cl.Find("testfolder") || s.cl.Find("uninstall") || s.cl.Find("uninstallsvc") || s.cl.Find("autoupdate"))
    return kGoOn;
  qstring lock_error;
  if (!lock_single_instance(*s.config, &lock_error)) {
    // Another core runs on this storage folder: it takes this start's links
    // and paths, and this start ends. A graphical start with nothing to hand
    // over (the desktop's menu again) brings the running one forward.
    InstanceRequest request = instance_request(s);
    if (!request.empty() || g_settings.gui_run) {
      qstring why;
      if (HandToRunningInstance(InstanceSocketPath(GetStoragePath().c_str()).path, request, &why)) {
        print_error_line(request.empty() ? "The running instance was asked to show its window"
                                         : "The arguments were handed to the running instance");
        return 0;
      }
      lock_error += string_fmt("; the arguments could not be handed over: %s", why.c_str());
    }
    print_error_line(lock_error.c_str());
    return 1;
  }
  s.config->WritePid();
  s.holds_instance_lock = true;
  return kGoOn;
}

// The log file, the debug masks and the language files.
int open_log_and_languages(StartState&) {
  qstring storage = GetStoragePath();
  // A crash from here on leaves its record in the storage folder.
  SetCrashRecordFolder(storage.c_str());
  // Log lines cost a copy, not a write each: the log writer thread writes
  // them out.
  log_buffer_lines();
  // The log says why on standard error; something is wrong in the storage
  // folder when its own log cannot be opened.
  if (!log_open(storage.c_str(), "sync.log")) return 1;
  log_process_leftovers();
  DebugOptions::get()->load_from_env();
  InitBuiltinStrings();
  LoadLanguage(-1);  // the "language" setting applies once the settings are loaded
  return kGoOn;
}

// Signals and the objects of the network and disk threads.
int prepare_signals_and_threads(StartState& s) {
  InstallShutdownSignalHandlers();
  g_network_thread = new Thread(network_stop_request);
  g_disk_thread = new Thread(DiskIO::Stop);
  if (s.cl.Find("minimized")) g_start_minimized = true;
  return kGoOn;
}

// The settings, with the configuration applied; a configuration file whose
// terms are not agreed ends the start.
int load_settings(StartState& s) {
  get_microseconds64();
  network_lock_init();
  Settings::Load();
  Settings::MarkLoaded();
  // A language chosen earlier applies from the start, not only once the user
  // picks it again.
  if (g_settings.language != -1) LoadLanguage(g_settings.language);
  LoadShellLanguage();
  deliver_settings_loaded();
  Settings::SetFromNumber(Settings::FindByName("born_on"), 0);
  s.config->Apply(s.first_run);
  if (s.config->loaded_from_file() && g_settings.agreed_userterms_version < 1) {
    qstring notice = string_fmt(
        "In order to proceed, you must agree to the terms of the Sync EULA; see %s.\nBy setting "
        "the parameter \"agree_to_EULA\" to \"yes\", you are agreeing to the EULA.",
        kTermsAddress);
    log_error("%s", notice.c_str());
    print_error_line(notice.c_str());
    return 1;
  }
  // Without a password the page lets nobody in: the owner gets one to read.
  // Without one to read, the rest of the daemon still runs; the console says
  // what the owner can do.
  qstring password_problem;
  s.web_password_file = settle_first_web_password(&password_problem);
  if (!password_problem.empty()) print_error_line(password_problem.c_str());
  return kGoOn;
}

// The command line's limits, the run counters, and the save that follows
// them; the traffic totals at start and the computer id.
int apply_limits_and_save(StartState& s) {
  if (s.speed_limit > 0) {
    Settings::SetFromNumber(Settings::FindByName("max_dl_rate"), s.speed_limit);
    Settings::SetFromNumber(Settings::FindByName("max_ul_rate"), s.speed_limit);
    Settings::SetFromNumber(Settings::FindByName("rate_limit_local_peers"), 1);
  }
  if (s.rescan_interval > 0) Settings::SetFromNumber(Settings::FindByName("folder_rescan_interval"), s.rescan_interval);
  Settings::SetFromNumber(Settings::FindByName("runs_since_born"),
                          GrowCounter(g_settings.runs_since_born, 1, INT32_MAX));
  // Counters of another version.
  if (g_settings.v != 0x2030007) clear_zrt_counters();

  // A first start that cannot keep its state stops: run on, it would make
  // the device a new identity at every start, and there is nothing yet that
  // stopping loses.
  if (!Settings::Save() && s.first_run) {
    qstring text = UnsavedStateText(GetStoragePath().c_str());
    log_error("%s", text.c_str());
    print_error_line(text.c_str());
    return 1;
  }
  StartRunTimeCount();
  TorrentSession::Instance()->InitTransferTotals(true);  // saved just above
  make_computer_id();
  return kGoOn;
}

// The disk I/O thread, its block cache and the message queue; the directory
// root override and a hidden start.
int start_disk_and_queue(StartState& s) {
  DiskIO::Start(g_disk_thread);
  CreateGlobalBlockCache();
  CoreMessageQueue::CreateInstance();
  if (const char* directory = option_value(s.cl, "directory")) {
    CoreLock lock;
    s.manager->SetDirectoryRoot(directory);
  }
  if (s.cl.Find("hide")) g_start_hidden = true;
  return kGoOn;
}

// "--identity <name>": makes the device a new identity of that name with
// its own master folder, saves the state and ends the start (0 when the
// identity was made). It needs the network layer, the disk I/O thread and
// the settings and state as they were stored; not the terms, nor the
// configuration's values.
int create_identity(StartState& s) {
  const CommandLineOption* option = s.cl.Find("identity");
  if (!option) return kGoOn;
  network_lock_init();
  if (!network_init()) {
    print_error_line("Can't initialize the network");
    return 2;
  }
  DiskIO::Start(new Thread(DiskIO::Stop));  // lives until the process ends
  CreateGlobalBlockCache();
  Settings::Load();
  Settings::MarkLoaded();
  CoreLock lock;
  s.manager->LoadConfig();
  for (const char* name : {"is_firstrun_window_shown", "agreed_userterms_version", "is_webui_credentials_set"})
    Settings::SetFromNumber(Settings::FindByName(name), 1);
  const char* user = option->has_value() ? option->value(0) : "";
  auto identity = *user ? std::make_shared<UserIdentity>(user) : nullptr;
  int32_t code = identity && identity->IsValid() ? s.manager->SetIdentity(identity) : SE_SM_INVALID_IDENTITY;
  if (code != 0) {
    qstring text;
    get_error_message(text, code);
    ConsolePrintLine(format_tls("Failed to create identity: %s", text.c_str()));
    return 1;
  }
  MasterFolderController& controller = s.manager->GetMasterFolderController();
  controller.Disconnect();
  code = controller.SetSecret(qstring(), 60, 60);
  if (code != 0) {
    qstring text;
    get_error_message(text, code);
    ConsolePrintLine(format_tls("Failed to create master folder: %s", text.c_str()));
    return 1;
  }
  if (!s.manager->SaveConfig()) {
    ConsolePrintLine("Failed to save configuration file");
    return 1;
  }
  controller.Shutdown();
  Settings::Save();
  log_error("Identity created: %s", identity->GetId().c_str());
  return 0;
}

// The version texts, the API's debug switch, the network thread, the process-wide
// bandwidth channels (before any socket can join one), then the listening
// ports.
int start_network(StartState& s) {
  format_buf(g_version_text, sizeof g_version_text, "%s%s %d.%d.%d", kProductName, "", 2, 3, 7);
  format_buf(g_long_version_text, sizeof g_long_version_text, "%s (build %d) [%d-bit]", g_version_text, 451, 64);
  SyncApi::EnableDebugMethods(s.cl.Find("debug") != nullptr);
  // The HTML interface's debug actions follow the same switch.
  SyncWebInterface::EnableDebugActions(s.cl.Find("debug") != nullptr);
  if (!network_init()) {
    print_error_line("Can't initialize the network");
    return 2;
  }
  network_start_thread(g_network_thread);
  SetCoreThreads(g_network_thread, g_disk_thread);
  create_global_bandwidth_channels();
  set_up_web_interface_files(s.cl);
  // The graphical run's windows come from the window table of those files.
  if (g_settings.gui_run) DesktopUI::GetInstance()->Init("");
  ApplyNetworkSettings(true, true);
  return kGoOn;
}

// SIGHUP, the running version, the timer, debug logging; then the sync
// manager with its sync thread, a test folder, and the word to the caller
// that the core is up.
int start_sync_manager(StartState& s) {
  InstallHangupHandler();
  Settings::SetFromNumber(Settings::FindByName("v"), 0x2030007);
  ResetTimerState();
  const char* save_every_tick = getenv(kTestSaveVariable);
  SetSaveEveryTick(save_every_tick && strcmp(save_every_tick, "1") == 0);
  if (s.cl.Find("debug")) DebugLogging.store(true);

  if (const char* delay = getenv(kTestLoadDelayVariable))
    SyncMessageThread::Instance()->SetLoadDelay(static_cast<uint32_t>(strtoul(delay, nullptr, 10)));
  s.manager->Start();
  StartTestClockControl();
  // Feedback packs a previous run could not send get their one try.
  UploadLeftFeedback();
  if (!s.test_folder.empty() && !s.test_secret.empty()) add_test_folder(s.test_folder.c_str(), s.test_secret.c_str());
  if (s.holds_instance_lock) start_instance_channel(instance_request(s));
  if (is_ipv6_installed()) log_write("IPv6 is installed");

  // The record names the update server the configuration set.
  SetCrashRecordFolder(GetStoragePath().c_str());
  log_error("Core is up: %s", g_long_version_text);
  print_web_address(s.web_password_file);
  if (CoreStartSignal* signal = s.start_signal) {
    if (pthread_mutex_lock(signal->mutex) != 0) abort();
    (*signal->done)++;
    if (pthread_cond_signal(signal->condition) != 0) abort();
    if (pthread_mutex_unlock(signal->mutex) != 0) abort();
  }
  return kGoOn;
}

}  // namespace

int CoreMain(int argc, const char* const* argv, CoreStartSignal* start_signal, const RunServices& run) {
  static constexpr int (*kStartPhases[])(StartState&) = {
      start_log_clocks_and_random,
      wire_layers,
      read_command_line,
      read_configuration,
      choose_storage_folder,
      take_single_instance_lock,
      open_log_and_languages,
      create_identity,
      prepare_signals_and_threads,
      load_settings,
      apply_limits_and_save,
      start_disk_and_queue,
      start_network,
      start_sync_manager,
  };
  StartState state;
  state.argc = argc;
  state.argv = argv;
  state.start_signal = start_signal;
  state.run = run;
  for (auto phase : kStartPhases) {
    int code = phase(state);
    if (code != kGoOn) return code;
  }
  // Serve the queue until the process ends.
  ServeCoreMessages();
  return 0;
}
