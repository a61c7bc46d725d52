// The graphical run of the real program under the test's own display and
// session bus, read back as a panel reads it: the tray registers with a
// minimal StatusNotifierWatcher and shows the normal icon, the pause icon
// after "Pause Syncing" is clicked over dbusmenu; "Open" opens the main
// window; a second start with a share link hands the link to the first
// (whose main window opens with it, adding nothing unasked) and ends
// without a tray, and the API's shutdown ends the first in order; a start
// from the desktop's menu brings the running one's main window forward; a link
// the first start was given opens the main window once, and a new
// notification makes the tray ask for attention
// with the count as its label; a failed core start ends the run with the
// core's code and no tray; the menu's quit, SIGINT and SIGTERM end the
// program with 0 and its state files load again, in a run without a
// display, which shows no tray, says why it has no window and maps none of
// the toolkit's libraries; a program whose graphical module is missing says
// so and runs without a window.
#ifdef QV_GRAPHICAL_RUN

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "shell/ShellDefaults.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"
#include "tests/gtk/gtk_display_support.h"
#include "tests/gtk/tray_bus_support.h"

namespace {

const char kItem[] = "org.kde.StatusNotifierItem";
// The program runs under the sanitizers here; the toolkit's libraries keep
// caches for the life of the process that are not ours to free.
const char kToolkitLeaks[] = "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The graphical module and the toolkit's libraries among the files the
// process has mapped (its /proc maps), one name each; "" when it maps none.
std::string ToolkitMapped(pid_t pid) {
  const std::string maps = slurp_file("/proc/" + std::to_string(pid) + "/maps");
  std::string found;
  for (const char* name : {"qvsync-gtk.so", "libgtk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"})
    if (contains(maps, name)) found += std::string(found.empty() ? "" : ", ") + name;
  return found;
}

// The X windows of the program's class, as `xwininfo` lists them.
int ProgramWindows() {
  FILE* p = popen("xwininfo -root -tree 2>/dev/null", "r");
  if (!p) return -1;
  int count = 0;
  char line[1024];
  while (fgets(line, sizeof line, p))
    if (contains(line, "(\"qvsync\" ") && !contains(line, "has no name")) count++;
  pclose(p);
  return count;
}

class GraphicalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    ASSERT_TRUE(watcher.Start());
    storage = dir / "storage";
    for (const std::string& d : {storage, dir / "home", dir / "xdg", dir / "config"})
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    conf = dir / "t.conf";
    std::ofstream(conf) << daemon_config(storage, "d1", "", kLoopbackOnly, kApiWebui);
    std::ofstream(dir / "lsan.supp") << kToolkitLeaks;
    const char* display = getenv("DISPLAY");
    ASSERT_TRUE(display && *display);
    env = {"DISPLAY=" + std::string(display), "HOME=" + dir / "home", "XDG_RUNTIME_DIR=" + dir / "xdg",
           "XDG_CONFIG_HOME=" + dir / "config", "LSAN_OPTIONS=suppressions=" + dir / "lsan.supp"};
  }

  // The environment without a display.
  std::vector<std::string> Headless() const {
    std::vector<std::string> e = env;
    e[0] = "-DISPLAY";
    e.push_back("-WAYLAND_DISPLAY");
    return e;
  }

  // The program's tray, once it has registered.
  bool Registered(int seconds = 120) {
    if (!SpinUntil([&] { return !watcher.items.empty(); }, seconds)) return false;
    item = watcher.items.front();
    return true;
  }
  std::string Property(const char* name) { return ReadStringProperty(item, kItem, name); }
  std::string WaitFor(const char* name, const std::string& value) {
    std::string now;
    SpinUntil([&] { return (now = Property(name)) == value; }, 60);
    return now;
  }
  // Clicks the menu item whose label starts with `prefix`.
  bool Click(const std::string& prefix) { return ClickMenuItem(item, prefix, true); }
  // Waits for the end of the program while the main loop runs; one that
  // outlives a stop is recorded (Daemon::Outlived).
  int WaitEnd(Daemon& d, int seconds = 120) {
    int code = -1;
    SpinUntil([&] { return (code = d.Wait(0)) != -1; }, seconds);
    if (code == -1) d.Outlived(seconds);
    return code;
  }
  std::string Log() const { return slurp_file(storage + "/sync.log"); }
  // A switch among the shell's remembered values.
  bool ShellValueOn(const char* key) const {
    ShellDefaults values((storage + "/shell.dat").c_str());
    return values.Load() && values.GetBool(key);
  }
  bool LogSays(const std::string& text, int seconds = 120) {
    return SpinUntil([&] { return contains(Log(), text); }, seconds);
  }
  // The state files of the storage folder load again: a run without a
  // window comes up on them, saying why it has no window, and ends with 0.
  // `args`: the start's arguments (none: the configuration file), started
  // in `cwd` when one is given.
  void StateLoadsAgain(std::vector<std::string> args = {}, const std::string& cwd = "") {
    if (args.empty()) args = {"--config", conf};
    const size_t ups = CountUps();
    Daemon again(dir, args, Headless(), [cwd] {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(122);
    });
    ASSERT_TRUE(SpinUntil([&] { return CountUps() > ups; }, 120)) << again.Stderr();
    EXPECT_TRUE(contains(Log(), "Running without a window: no display could be opened"));
    // A run without a window never loads the graphical module, and never
    // shows a tray in all its run.
    EXPECT_EQ(ToolkitMapped(again.pid()), "");
    const size_t trays = watcher.items.size();
    again.Signal(SIGTERM);
    EXPECT_EQ(WaitEnd(again), 0) << again.Stderr();
    EXPECT_EQ(watcher.items.size(), trays);
  }
  // A share link inviting to a new folder of that name.
  static std::string NewLink(const char* name) {
    ShareLinkParts parts;
    parts.app_form = true;
    parts.name = name;
    parts.size = 1500;
    parts.share_id_base32 = base32_encode(CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str())->GetShareId());
    parts.invite_key = SyncSecret::GenerateInvitation();
    return FormatShareLink(parts).c_str();
  }
  // The device gets its identity in a run without a window.
  void MakeIdentity() {
    Daemon made(dir, {"--config", conf, "--identity", "alice"}, Headless());
    ASSERT_EQ(WaitEnd(made), 0) << made.Stderr();
  }
  size_t CountUps() const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("Core is up"); at != std::string::npos; at = log.find("Core is up", at + 1)) n++;
    return n;
  }

  TempDir dir;
  FakeWatcher watcher;
  RegisteredItem item;
  std::string storage;
  std::string conf;
  std::vector<std::string> env;
};

// The arguments of the autostart entry's command, unquoted as the desktop
// does (the program itself first).
std::vector<std::string> EntryCommand(const std::string& entry) {
  std::vector<std::string> args;
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return args;
  const std::string line = entry.substr(at + 6, entry.find('\n', at + 6) - (at + 6));
  std::string arg;
  bool quoted = false, in_arg = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      arg += '%';
      in_arg = true;
      i++;
    } else if (quoted && c == '\\' && i + 1 < line.size()) {
      arg += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (c == ' ' && !quoted) {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  return args;
}

TEST_F(GraphicalRunTest, TrayMenuPausesAndQuitsInOrder) {
  // Started from its folder with a relative configuration path.
  Daemon d(dir, {"--config", "t.conf", "--minimized"}, env, [this] {
    if (chdir(dir.path().c_str()) != 0) _exit(122);
  });
  ASSERT_TRUE(Registered()) << d.Stderr();
  EXPECT_EQ(Property("IconName"), "qvsync-tray");
  EXPECT_EQ(Property("Status"), "Active");
  // Started minimized: no main window.
  ASSERT_TRUE(LogSays("Graphical run: tray shown, started minimized"));

  ASSERT_TRUE(Click("Pause Syncing"));
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray-pause"), "qvsync-tray-pause");
  ASSERT_TRUE(Click("Pause Syncing"));
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray"), "qvsync-tray");

  // The first start of the desktop turned the start at login on, minimized,
  // for this device: its configuration file named by its absolute path.
  const std::string entry = slurp_file(dir / "config/autostart/qvsync.desktop");
  std::vector<std::string> command = EntryCommand(entry);
  ASSERT_FALSE(command.empty()) << entry;
  EXPECT_EQ(command.front(), daemon_binary()) << entry;
  command.erase(command.begin());
  EXPECT_EQ(command, (std::vector<std::string>{"--config", conf, "--minimized"})) << entry;
  // A start without "--debug" keeps the windows' web inspector off.
  EXPECT_FALSE(ShellValueOn("WebKitDeveloperExtras"));

  ASSERT_TRUE(Click("Quit "));
  EXPECT_EQ(WaitEnd(d), 0) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Shutdown complete"));
  // The next log-in's start, elsewhere, is this device again.
  StateLoadsAgain(command, "/");
}

TEST_F(GraphicalRunTest, OpenShowsTheMainWindowAndSigtermEndsInOrder) {
  // An interface folder of the test's own: a window table with the main
  // window and its page.
  const std::string ui = dir / "ui";
  ASSERT_EQ(mkdir(ui.c_str(), 0700), 0);
  std::ofstream(ui + "/config.json")
      << "[{\"id\": \"main\", \"html\": \"index.html\", \"width\": 640, \"height\": 480}]";
  std::ofstream(ui + "/index.html")
      << "<!DOCTYPE html><html><head><title>main window</title></head><body></body></html>";
  Daemon d(dir, {"--config", conf, "--minimized", "--uipath", ui}, env);
  ASSERT_TRUE(Registered()) << d.Stderr();
  // The graphical run is the module's, with the toolkit's libraries.
  EXPECT_EQ(ToolkitMapped(d.pid()), "qvsync-gtk.so, libgtk-3.so, libwebkit2gtk-4.1.so, libjavascriptcoregtk-4.1.so");
  const int before = ProgramWindows();
  ASSERT_GE(before, 0) << "xwininfo (x11-utils) is needed";
  ASSERT_TRUE(Click("Open "));
  EXPECT_TRUE(SpinUntil([&] { return ProgramWindows() > before; }, 60)) << Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(WaitEnd(d), 0) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Shutdown complete"));
  StateLoadsAgain();
}

// A start from the desktop's menu while the program runs (its window closed,
// or never opened) brings the main window forward and ends at once.
TEST_F(GraphicalRunTest, ALaterStartFromTheMenuBringsTheMainWindowForward) {
  Daemon first(dir, {"--config", conf, "--minimized"}, env);
  ASSERT_TRUE(Registered()) << first.Stderr();
  ASSERT_TRUE(LogSays("Graphical run: tray shown, started minimized"));
  const int before = ProgramWindows();
  ASSERT_GE(before, 0) << "xwininfo (x11-utils) is needed";

  Daemon again(dir, {"--config", conf}, env);
  EXPECT_EQ(WaitEnd(again), 0) << again.Stderr();
  EXPECT_TRUE(contains(again.Stderr(), "The running instance was asked to show its window")) << again.Stderr();
  EXPECT_TRUE(LogSays("Graphical run: a later start brings the main window forward")) << Log();
  EXPECT_TRUE(SpinUntil([&] { return ProgramWindows() > before; }, 60)) << Log();

  first.Signal(SIGTERM);
  EXPECT_EQ(WaitEnd(first), 0) << first.Stderr();
  // Both runs are over: only the first one showed a tray.
  EXPECT_EQ(watcher.items.size(), 1u);
}

TEST_F(GraphicalRunTest, ASecondStartHandsItsLinkOverAndTheApiEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(MakeIdentity());
  Daemon first(dir, {"--config", conf, "--minimized"}, env);
  ASSERT_TRUE(Registered()) << first.Stderr();
  ASSERT_TRUE(LogSays("Graphical run: tray shown"));

  const std::string link = NewLink("Holiday photos");
  ASSERT_EQ(link.rfind("qvsync://", 0), 0u) << link;

  const int before = ProgramWindows();
  ASSERT_GE(before, 0) << "xwininfo (x11-utils) is needed";
  Daemon second(dir, {link, "--config", conf}, env);
  EXPECT_EQ(WaitEnd(second), 0) << second.Stderr();
  EXPECT_TRUE(contains(second.Stderr(), "handed to the running instance")) << second.Stderr();
  // The link opens in the main window (our interface's link form), where
  // the user chooses the folder's place: nothing is added unasked.
  EXPECT_TRUE(LogSays("Graphical run: a link goes to the main window")) << Log();
  EXPECT_TRUE(SpinUntil([&] { return ProgramWindows() > before; }, 60)) << Log();

  // A shutdown the shell did not ask for (the API's) ends the run in order
  // all the same.
  ApiClient api(storage, dir / "jar");
  ASSERT_TRUE(api.Connect());
  EXPECT_EQ(api.Ask("POST", "/api/v2/client/shutdown").code, 202);
  EXPECT_EQ(WaitEnd(first), 0) << first.Stderr();
  EXPECT_TRUE(contains(Log(), "Shutdown complete"));
  // Both runs are over: nothing was added unasked in all the run, and the
  // second start never showed a tray, only the first one registered.
  EXPECT_FALSE(contains(Log(), "a folder was added from a handed-over link"));
  EXPECT_EQ(watcher.items.size(), 1u);
}

TEST_F(GraphicalRunTest, AFirstStartsLinkOpensOnceANotificationAsksForAttentionAndSigintEnds) {
  ASSERT_NO_FATAL_FAILURE(MakeIdentity());
  Daemon d(dir, {NewLink("Started with"), "--config", conf, "--minimized", "--debug"}, env);
  ASSERT_TRUE(Registered()) << d.Stderr();
  // The link of the start itself opens the main window once, although the
  // start asked to be minimized.
  ASSERT_TRUE(LogSays("Graphical run: a link goes to the main window")) << Log();
  EXPECT_TRUE(SpinUntil([&] { return ProgramWindows() > 0; }, 60)) << Log();
  const int windows = ProgramWindows();

  // A new notification waits for the user: the tray asks for attention
  // with the count as its label.
  ApiClient api(storage, dir / "jar");
  ASSERT_TRUE(api.Connect());
  ApiClient::Answer session = api.Ask("GET", "/api/v2/token");
  const BencEntity* token = session.data();
  ASSERT_TRUE(token) << session.body;
  const int64_t now = time(nullptr);
  const std::string message = "[{\"id\": 7, \"start\": " + std::to_string(now - 60) +
                              ", \"exp\": " + std::to_string(now + 86400) +
                              ", \"notification\": [{\"text\": \"Hello\", \"language\": \"en\"}]}]";
  std::string escaped;
  for (unsigned char c : message) {
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", c);
    escaped += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  ApiClient::Answer made =
      api.Ask("GET", "/api?method=debug_create_marketing_notifications&json=" + escaped +
                         "&token=" + std::string(const_cast<BencEntity*>(token)->get_string("token")));
  EXPECT_EQ(made.body, "{ \"error\": 0 }") << made.body;
  // Started with "--debug": the windows open with the web inspector.
  EXPECT_TRUE(ShellValueOn("WebKitDeveloperExtras"));
  EXPECT_EQ(WaitFor("Status", "NeedsAttention"), "NeedsAttention");
  EXPECT_EQ(Property("AttentionIconName"), "qvsync-tray-badge");
  EXPECT_EQ(Property("XAyatanaLabel"), "1");
  // The link opened no further window meanwhile.
  EXPECT_EQ(ProgramWindows(), windows);

  d.Signal(SIGINT);
  EXPECT_EQ(WaitEnd(d), 0) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Shutdown complete"));
  // In all the run, the link was handled once.
  const std::string log = Log();
  const std::string opened = "a link goes to the main window";
  EXPECT_EQ(log.find(opened), log.rfind(opened)) << "the link was handled more than once";
}

TEST_F(GraphicalRunTest, AFailedCoreStartEndsTheRunWithItsCodeAndNoTray) {
  // A storage folder others may write to is refused before anything runs.
  ASSERT_EQ(chmod(storage.c_str(), 0777), 0);
  Daemon d(dir, {"--config", conf}, env);
  EXPECT_EQ(WaitEnd(d), 1) << d.Stderr();
  EXPECT_TRUE(contains(d.Stderr(), "writable by other users")) << d.Stderr();
  EXPECT_TRUE(watcher.items.empty());
}

// A program without its graphical module beside it (a copy of it in a
// folder of its own), started with a display: the log names the module that
// could not be loaded, and the run goes on without a window until SIGTERM.
TEST_F(GraphicalRunTest, WithoutItsModuleTheProgramSaysSoAndRunsWithoutAWindow) {
  const std::string alone = dir / "alone";
  ASSERT_EQ(mkdir(alone.c_str(), 0700), 0);
  const std::string binary = alone + "/qvsync";
  if (link(daemon_binary().c_str(), binary.c_str()) != 0) {
    ASSERT_TRUE(std::filesystem::copy_file(daemon_binary(), binary)) << binary;
  }
  Daemon d(dir, {"--config", conf}, env, nullptr, binary);
  ASSERT_TRUE(LogSays("Core is up")) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Running without a window: the graphical module could not be loaded (" + alone +
                                  "/qvsync-gtk.so: cannot open shared object file"))
      << Log();
  EXPECT_EQ(ToolkitMapped(d.pid()), "");
  d.Signal(SIGTERM);
  EXPECT_EQ(WaitEnd(d), 0) << d.Stderr();
  // No tray in all the run.
  EXPECT_TRUE(watcher.items.empty());
}

}  // namespace

#endif  // QV_GRAPHICAL_RUN
