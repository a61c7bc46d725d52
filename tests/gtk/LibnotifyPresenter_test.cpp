// Desktop notifications against python3-dbusmock's notification daemon on
// the test's session bus: a shown notification reaches the daemon with its
// texts and a default action; the daemon's action signal runs that
// notification's action on the main thread; once the daemon closed it, or
// for an id the daemon never gave, the signal runs nothing. Text from peers
// reaches a daemon that reads bodies as markup escaped, and any other as it
// is.
#include "gtk/LibnotifyPresenter.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventNotifications/SyncNotification.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

const char kName[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

// The mock daemon, a child process killed when the test ends (and when this
// process dies).
class MockNotificationDaemon {
 public:
  ~MockNotificationDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (bus_) g_object_unref(bus_);
  }

  bool Start(const char* capabilities = "body actions") {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return false;
    // dbusmock is a package of the system's Python.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const std::string parameters = std::string(R"({"capabilities": ")") + capabilities + "\"}";
      execlp(python, python, "-m", "dbusmock", "--template", "notification_daemon", "--parameters", parameters.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return SpinUntil([&] {
             int status = 0;
             if (waitpid(pid_, &status, WNOHANG) == pid_) {
               pid_ = -1;
               return true;  // ended: the check below fails
             }
             // This child's, not a daemon of an earlier case whose end the
             // bus has not handled yet.
             return OwnerPid() == static_cast<uint32_t>(pid_);
           }) &&
           pid_ > 0;
  }

  // The process that owns the name on the bus, 0 while none does.
  uint32_t OwnerPid() {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return 0;
    const char* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    GVariant* p = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_variant_unref(r);
    uint32_t pid = 0;
    if (p) {
      g_variant_get(p, "(u)", &pid);
      g_variant_unref(p);
    }
    return pid;
  }

  struct Notify {
    std::string summary, body, category;
    std::vector<std::string> actions;
  };
  // The daemon's log of Notify calls, oldest first.
  std::vector<Notify> NotifyCalls() {
    std::vector<Notify> out;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                    G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      const char* method = nullptr;
      GVariant* args = nullptr;
      guint64 when = 0;
      g_variant_get(call, "(t&s@av)", &when, &method, &args);
      if (std::string(method) == "Notify" && g_variant_n_children(args) == 8) {
        Notify n;
        auto arg = [&](gsize k) {
          GVariant* boxed = g_variant_get_child_value(args, k);
          GVariant* v = g_variant_get_variant(boxed);
          g_variant_unref(boxed);
          return v;
        };
        GVariant* summary = arg(3);
        GVariant* body = arg(4);
        GVariant* actions = arg(5);
        GVariant* hints = arg(6);
        n.summary = g_variant_get_string(summary, nullptr);
        n.body = g_variant_get_string(body, nullptr);
        for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
          GVariant* s = g_variant_get_child_value(actions, a);
          n.actions.push_back(g_variant_get_string(s, nullptr));
          g_variant_unref(s);
        }
        const char* category = nullptr;
        if (g_variant_lookup(hints, "category", "&s", &category)) n.category = category;
        for (GVariant* v : {summary, body, actions, hints}) g_variant_unref(v);
        out.push_back(n);
      }
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }

  // The daemon emits one of its signals with (id, second) arguments.
  void Emit(const char* signal, const char* signature, GVariant* first, GVariant* second) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", first);
    g_variant_builder_add(&args, "v", second);
    GVariant* r = g_dbus_connection_call_sync(bus_, kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                                              g_variant_new("(sssav)", "", signal, signature, &args), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(r, nullptr) << signal;
    g_variant_unref(r);
  }
  void Invoke(uint32_t daemon_id) {
    Emit("ActionInvoked", "us", g_variant_new_uint32(daemon_id), g_variant_new_string("default"));
  }
  void Close(uint32_t daemon_id) {
    Emit("NotificationClosed", "uu", g_variant_new_uint32(daemon_id), g_variant_new_uint32(2));
  }

 private:
  pid_t pid_ = -1;
  GDBusConnection* bus_ = nullptr;
};

// A "File received" notification whose action counts its runs and the
// thread they ran on.
class ReceivedFile : public SyncNotification {
 public:
  ReceivedFile(const std::string& name, std::atomic<int>* runs, std::thread::id* ran_on)
      : SyncNotification("File received", "File received", (name + " was added to Photos").c_str(),
                         ("/tmp/" + name).c_str(), 0, {}),
        runs_(runs),
        ran_on_(ran_on) {}

 private:
  void Act() const override {
    *ran_on_ = std::this_thread::get_id();
    ++*runs_;
  }
  std::atomic<int>* runs_;
  std::thread::id* ran_on_;
};

TEST(LibnotifyPresenter, TheDaemonsActionRunsItsNotificationAndAStaleIdNothing) {
  MockNotificationDaemon daemon;
  ASSERT_TRUE(daemon.Start()) << "python3-dbusmock's notification daemon did not start";
  MacNotifications table;
  auto presenter = std::make_unique<LibnotifyPresenter>(&table);
  ASSERT_TRUE(presenter->ready());
  table.SetPresenter(presenter.get());

  std::atomic<int> runs_a{0}, runs_b{0};
  std::thread::id ran_a, ran_b;
  // Shown from a core thread; the daemon hears of it from the main loop.
  std::thread core([&] { table.ShowNotificatin(std::make_shared<ReceivedFile>("a.jpg", &runs_a, &ran_a)); });
  core.join();
  std::vector<MockNotificationDaemon::Notify> calls;
  ASSERT_TRUE(SpinUntil([&] { return (calls = daemon.NotifyCalls()).size() == 1; }));
  EXPECT_EQ(calls[0].summary, "File received");
  EXPECT_EQ(calls[0].body, "a.jpg was added to Photos");
  EXPECT_EQ(calls[0].category, "File received");
  ASSERT_GE(calls[0].actions.size(), 2u);
  EXPECT_EQ(calls[0].actions[0], "default");

  table.ShowNotificatin(std::make_shared<ReceivedFile>("b.jpg", &runs_b, &ran_b));
  ASSERT_TRUE(SpinUntil([&] { return daemon.NotifyCalls().size() == 2; }));

  // The daemon numbers its notifications from 1.
  daemon.Invoke(1);
  ASSERT_TRUE(SpinUntil([&] { return runs_a.load() == 1; }));
  EXPECT_EQ(ran_a, std::this_thread::get_id());
  EXPECT_EQ(runs_b.load(), 0);

  daemon.Close(1);
  ASSERT_TRUE(SpinUntil([&] { return table.kept() == 1; }));
  // Closed, and never given: nothing runs. Signals arrive in order, so once
  // the second notification's click has run, these have been seen.
  daemon.Invoke(1);
  daemon.Invoke(77);
  daemon.Invoke(2);
  ASSERT_TRUE(SpinUntil([&] { return runs_b.load() == 1; }));
  EXPECT_EQ(runs_a.load(), 1);

  table.SetPresenter(nullptr);
  presenter.reset();
}

// A peer's file name made to look like markup: a daemon that renders body
// markup must show it as written, never as a link or bold text.
TEST(LibnotifyPresenter, PeerTextIsEscapedForADaemonThatReadsMarkup) {
  const std::string name = "<a href=\"https://evil.example/\">x</a> & <b>'bold'</b>";
  const struct {
    const char* capabilities;
    std::string body;
  } rows[] = {
      {"body actions", name + " was added to Photos"},
      {"body body-markup body-hyperlinks actions",
       "&lt;a href=&quot;https://evil.example/&quot;&gt;x&lt;/a&gt; &amp; &lt;b&gt;&apos;bold&apos;&lt;/b&gt; was "
       "added "
       "to Photos"},
  };
  for (const auto& row : rows) {
    MockNotificationDaemon daemon;
    ASSERT_TRUE(daemon.Start(row.capabilities)) << row.capabilities;
    MacNotifications table;
    auto presenter = std::make_unique<LibnotifyPresenter>(&table);
    table.SetPresenter(presenter.get());
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    table.ShowNotificatin(std::make_shared<ReceivedFile>(name, &runs, &ran_on));
    std::vector<MockNotificationDaemon::Notify> calls;
    ASSERT_TRUE(SpinUntil([&] { return (calls = daemon.NotifyCalls()).size() == 1; })) << row.capabilities;
    EXPECT_EQ(calls[0].summary, "File received") << row.capabilities;
    EXPECT_EQ(calls[0].body, row.body) << row.capabilities;
    table.SetPresenter(nullptr);
    presenter.reset();
  }
}

}  // namespace
