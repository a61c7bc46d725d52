// The management client of a real daemon against a console of the test's own
// on 127.0.0.1 (tests/daemon/management_console.h): the connection pinned to
// the console's certificate, the identification with the bootstrap and then
// the client token, the folder announcement, the context kept in "sync.dat"
// across restarts (also one saved before the client existed), an
// authentication error that resets it, a certificate of another fingerprint
// refused and tried again at the next slot, and logs without the tokens.
// The tests move the daemon's clock to reach the client's slots (the ping,
// the retries) without waiting for them; the timers case by case are tested
// in tests/reports/ManagementClient_test.cpp.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/GuardedFile.h"
#include "tests/daemon/daemon_clock.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/management_console.h"

namespace {

const std::vector<std::string> kClientLog = {"SYNCDEBUGLOG=10000000"};
const std::string kBoot = "boot-7f3a9c";
const std::string kToken = "client-5e21d0";

class DaemonManagement : public DaemonTest {
 protected:
  void Configure(const ManagementConsole& console, const std::string& fingerprint = "", const std::string& extra = "") {
    folder = dir / "shared";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    secret = fresh_secret();
    WriteConfig(console.ConfigMember(kBoot, fingerprint, extra) + ", \"shared_folders\": [" +
                loopback_folder(secret, folder) + "]");
  }
  // The "context" of "SIT" in the saved "sync.dat" (none: an empty value).
  BencEntity SavedContext() {
    BencEntity state, out;
    if (!load_state(storage + "/sync.dat", &state)) return out;
    if (BencEntity* sit = state.get_dict("SIT"))
      if (BencEntity* c = sit->get_dict("context")) out.copy_from(*c);
    return out;
  }
  // Every file of the storage folder other than "sync.dat" and its copies
  // that holds the text.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> out;
    DIR* d = opendir(storage.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name.rfind("sync.dat", 0) == 0) continue;
      if (contains(read_file(storage + "/" + name), text)) out.push_back(name);
    }
    if (d) closedir(d);
    return out;
  }
  std::string Text(const BencEntity& dict, const char* key) {
    BencEntity copy(dict);
    return text_of(copy, key);
  }
  // The "ts" of a received message (the daemon's clock).
  int64_t Ts(ManagementConsole& console, int at) {
    return at < 0 ? -1 : console.Messages()[size_t(at)].body.get_int64("ts", -1);
  }
  std::string SyncLog() const { return storage + "/sync.log"; }

  std::string folder;
  std::string secret;
  DaemonClock clock{dir / "clock"};
};

TEST_F(DaemonManagement, IdentifiesAuthenticatesAnnouncesAndKeepsItsContext) {
  ManagementConsole console;
  ASSERT_TRUE(console.ok());
  Configure(console);
  {
    Daemon d(dir, {"--config", conf}, clock.Env(kClientLog));
    int id = console.WaitFor("id");
    ASSERT_GE(id, 0) << d.Stderr() << Log();
    std::vector<ManagementConsole::Message> got = console.Messages();
    const BencEntity& first = got[size_t(id)].body;
    EXPECT_EQ(Text(first, "bootstrap_token"), kBoot);
    EXPECT_EQ(first.find("client_token"), nullptr);
    EXPECT_EQ(Text(first, "name"), "d1");
    EXPECT_EQ(Text(first, "os"), "linux");
    EXPECT_EQ(Text(first, "peer").size(), 20u);
    EXPECT_TRUE(first.find("ts") && first.find("ts")->is_int());

    // On establishment: the folders, with the policy id of a fresh context.
    int announce = console.WaitFor("shares_announce", size_t(id));
    ASSERT_GE(announce, 0) << Log();
    got = console.Messages();
    BencEntity body(got[size_t(announce)].body);
    EXPECT_EQ(body.get_int64("policy_id", -1), 0);
    BencEntity* shares = body.get_list("shares");
    ASSERT_TRUE(shares && shares->list_size() == 1) << body.to_json_string().c_str();
    EXPECT_EQ(text_of(*shares->list_at(0), "type"), "rw");
    EXPECT_FALSE(text_of(*shares->list_at(0), "share").empty());

    ASSERT_TRUE(console.Send(ManagementConsole::AuthOk(kToken)));
    int again = console.WaitFor("id", size_t(announce) + 1);
    ASSERT_GE(again, 0) << Log();
    got = console.Messages();
    EXPECT_EQ(Text(got[size_t(again)].body, "client_token"), kToken);
    EXPECT_EQ(got[size_t(again)].body.find("bootstrap_token"), nullptr);
    EXPECT_EQ(got[size_t(again)].connection, 1);

    // The connect slot, 31 s after the connect, sends a "ping" on the same
    // connection, and none came before it.
    size_t before = console.MessageCount();
    EXPECT_LT(console.WaitFor("ping", 0, 0), 0);
    ASSERT_TRUE(clock.Advance(31, SyncLog())) << Log();
    int ping = console.WaitFor("ping", before);
    ASSERT_GE(ping, 0) << Log();
    EXPECT_GT(Ts(console, ping) - Ts(console, id), 30);
    EXPECT_EQ(console.Messages()[size_t(ping)].connection, 1);

    // A new file: the folder is announced again at its 4-second slot.
    before = console.MessageCount();
    write_file(folder + "/new.txt", "hello");
    EXPECT_GE(console.WaitFor("shares_announce", before, 30), 0) << Log();

    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  std::string log = Log();
  for (const char* step : {"\"NOT_CONFIGURED\" to \"NOT_CONNECTED\"", "\"NOT_CONNECTED\" to \"CONNECTING\"",
                           "\"CONNECTING\" to \"CONNECTED\""})
    EXPECT_TRUE(contains(log, std::string("changing state from ") + step)) << step;
  EXPECT_TRUE(contains(log, "\"bootstrap_token\":\"***\"") || contains(log, "\"bootstrap_token\": \"***\""))
      << "the sent-message line is not there to show the redaction";

  BencEntity context = SavedContext();
  ASSERT_TRUE(context.is_dict());
  EXPECT_EQ(text_of(context, "client_token"), kToken);
  EXPECT_EQ(text_of(context, "management_server_address"), console.Host());
  EXPECT_EQ(context.get_int64("policy_id", -1), 0);
  struct stat st {};
  ASSERT_EQ(stat((storage + "/sync.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // The restart identifies with the saved token at once.
  size_t from = console.MessageCount();
  {
    Daemon d(dir, {"--config", conf}, kClientLog);
    int id = console.WaitFor("id", from);
    ASSERT_GE(id, 0) << Log();
    EXPECT_EQ(Text(console.Messages()[size_t(id)].body, "client_token"), kToken);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  }
  log = Log();
  EXPECT_FALSE(contains(log, kBoot));
  EXPECT_FALSE(contains(log, kToken));
  EXPECT_EQ(FilesHolding(kToken), std::vector<std::string>());
}

TEST_F(DaemonManagement, AnAuthenticationErrorResetsTheContext) {
  ManagementConsole console;
  ASSERT_TRUE(console.ok());
  Configure(console);
  Daemon d(dir, {"--config", conf}, clock.Env({"SYNCDEBUGLOG=10000000", "QVSYNC_TEST_SAVE_EVERY_TICK=1"}));
  ASSERT_GE(console.WaitFor("shares_announce"), 0) << Log();
  ASSERT_TRUE(console.Send(ManagementConsole::AuthOk(kToken)));
  ASSERT_TRUE(eventually([&] { return Text(SavedContext(), "client_token") == kToken; })) << Log();
  ASSERT_TRUE(console.Send(ManagementConsole::AuthError(5, "device revoked")));
  EXPECT_TRUE(WaitForLog("authentication error - code: 5, message: \"device revoked\""));
  EXPECT_TRUE(WaitForLog("changing state from \"CONNECTED\" to \"NOT_CONNECTED\""));
  EXPECT_TRUE(eventually([&] {
    BencEntity c = SavedContext();
    return c.is_dict() && Text(c, "client_token").empty();
  })) << Log();
  // The next connect, at its slot, starts again from the bootstrap token.
  size_t from = console.MessageCount();
  ASSERT_TRUE(clock.Advance(31, SyncLog())) << Log();
  int id = console.WaitFor("id", from);
  ASSERT_GE(id, 0) << Log();
  EXPECT_EQ(Text(console.Messages()[size_t(id)].body, "bootstrap_token"), kBoot);
  EXPECT_EQ(console.Messages()[size_t(id)].connection, 2);
}

TEST_F(DaemonManagement, ConnectsOnlyToThePinnedCertificate) {
  ManagementConsole console;
  ManagementConsole other;
  ASSERT_TRUE(console.ok() && other.ok());
  // Pinned to another certificate: refused, and tried again at the next
  // 30-second slot.
  Configure(console, other.Fingerprint());
  {
    Daemon d(dir, {"--config", conf}, clock.Env(kClientLog));
    ASSERT_TRUE(eventually([&] { return console.HandshakeFailures() >= 1; })) << Log();
    EXPECT_TRUE(WaitForLog("reached EOF")) << Log();
    EXPECT_EQ(console.HandshakeFailures(), 1);
    ASSERT_TRUE(clock.Advance(31, SyncLog())) << Log();
    ASSERT_TRUE(eventually([&] { return console.HandshakeFailures() >= 2; })) << Log();
    EXPECT_EQ(console.MessageCount(), 0u);
    EXPECT_EQ(console.Established(), 0);
  }
  std::string log = Log();
  size_t from = log.size();
  EXPECT_FALSE(contains(log, kBoot));

  struct Case {
    const char* what;
    std::string fingerprint;  // "-": none
    std::string extra;
    bool connects;
    const char* line;  // written by default, whatever the debug mask
  } cases[] = {
      {"without a fingerprint the client does not start", "-", "", false, "has no \"cert_authority_fingerprint\""},
      {"the explicit override connects and says so", "-", ", \"disable_cert_check\": true", true,
       "the server's certificate is not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagementConsole fresh;
    ASSERT_TRUE(fresh.ok());
    WriteConfig(fresh.ConfigMember(kBoot, c.fingerprint, c.extra));
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up", from)) << d.Stderr();
    EXPECT_TRUE(WaitForLog(c.line, from)) << Log().substr(from);
    if (c.connects)
      EXPECT_GE(fresh.WaitFor("id", 0, 30), 0);
    else
      EXPECT_EQ(fresh.Established() + fresh.HandshakeFailures(), 0);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
    from = Log().size();
  }
}

TEST_F(DaemonManagement, AContextSavedBeforeTheClientExistedLoads) {
  ManagementConsole console;
  ASSERT_TRUE(console.ok());
  // First without a management server; then the "SIT" the earlier form of
  // the client kept is put into "sync.dat".
  WriteConfig();
  ASSERT_TRUE(RunOnce());
  BencEntity state;
  ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
  BencEntity* sit = state.set_dict("SIT");
  BencEntity* c = sit->set_dict("context");
  c->set_string_utf8("management_server_address", console.Host().c_str());
  c->set_string_utf8("events_server_address", "");
  c->set_int64("policy_id", 42);
  c->set_string_utf8("client_token", kToken.c_str());
  {
    size_t n = 0;
    char* data = state.serialize(&n);
    ASSERT_TRUE(save_file_guarded((storage + "/sync.dat").c_str(), data, n,
                                  [](const void*, size_t, void*) { return true; }, nullptr));
    free(data);
  }
  Configure(console);
  Daemon d(dir, {"--config", conf}, kClientLog);
  int id = console.WaitFor("id");
  ASSERT_GE(id, 0) << Log();
  EXPECT_EQ(Text(console.Messages()[size_t(id)].body, "client_token"), kToken);
  int announce = console.WaitFor("shares_announce", size_t(id));
  ASSERT_GE(announce, 0);
  EXPECT_EQ(console.Messages()[size_t(announce)].body.get_int64("policy_id", -1), 42);
}

}  // namespace
