// The management client's logic without a network: a transport of the
// test's own records the frames and stands in for the connection's events,
// and a FakeClock moves the client's timers. The real connection to a
// console is tested with the daemon (tests/daemon/daemon_management_test.cpp).
#include "reports/ManagementClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "reports/EventsReporter.h"
#include "runtime/CoreLock.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/reports/report_support.h"

namespace {

// A socket that never connects: only its identity matters here.
class Idle : public ObservableSocket {};

// Records what the client sends and stands in for the network. Open counts every attempt,
// including refused ones, and returns nullptr while refuse is set. Send parses each frame's body
// and tags it with the index of the socket it went out on. Close only records that index, so each
// socket stays alive in sockets and late events on it can still be delivered.
class Transport : public ManagementTransport {
 public:
  ObservableSocket* Open(ObservableSocket::EventsListener*, const ManagementServerSettings&) override {
    opened++;
    if (refuse) return nullptr;
    // The vector owns the socket, so the pointer handed to the client stays valid after Close. Its
    // position becomes the connection's index: the first socket opened is 0, the next is 1.
    sockets.push_back(std::make_unique<Idle>());
    return sockets.back().get();
  }
  bool Send(ObservableSocket* socket, const Vector<uint8_t>& frame) override {
    BencEntity m;
    // The frame starts with 4 bytes before the bencoded message, so only the bytes after them are
    // parsed. A frame that does not parse fails the test right here.
    const char* body = reinterpret_cast<const char*>(frame.begin()) + 4;
    EXPECT_TRUE(m.parse(body, body + frame.size() - 4));
    // Adds "conn" to the recorded copy so tests can check which connection a message left on. A
    // socket this transport never opened gets -1.
    m.set_int64("conn", index_of(socket));
    sent.push_back(std::move(m));
    return true;
  }
  void Close(ObservableSocket* socket) override { closed.push_back(index_of(socket)); }

  // Linear search by pointer identity, so the index is the order in which the sockets were opened.
  int64_t index_of(ObservableSocket* socket) const {
    for (size_t i = 0; i < sockets.size(); i++)
      if (sockets[i].get() == socket) return int64_t(i);
    return -1;
  }
  // The "m" of every frame sent, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const BencEntity& m : sent) {
      BencEntity copy(m);
      out.push_back(copy.get_string("m").c_str());
    }
    return out;
  }

  // While true, Open fails, which the client must treat as a connect that could not start.
  bool refuse = false;
  int opened = 0;
  std::vector<std::unique_ptr<Idle>> sockets;
  std::vector<BencEntity> sent;
  std::vector<int64_t> closed;
};

// The smallest host the client accepts: a real listener registry, no folders and the fixed device
// name "box" that the "id" message is checked against.
class Host : public ManagedClientHost {
 public:
  bool AddListener(SyncCoreListener* listener, const char* name) override { return listeners.Add(listener, name); }
  bool RemoveListener(SyncCoreListener* listener) override { return listeners.Remove(listener); }
  std::vector<SyncFolder*> Folders() override { return {}; }
  int32_t FolderDownState(const SyncFolder*) override { return 0; }
  qstring DeviceName() override { return "box"; }
  ListenerRegistry<SyncCoreListener> listeners;
};

class Handler : public ManagementPolicyHandler {
 public:
  // Counts each call and reports one setting error, code 5 with "range error", for every name in
  // refuse through the client's context. Only then does it return apply, so the errors exist
  // whether or not the policy counts as applied.
  bool ApplyPolicy(ManagementPolicyContext& client, const BencEntity&) override {
    policies++;
    for (const std::string& name : refuse) client.SendSettingError(name, 5, "range error");
    return apply;
  }
  // Returns act. A false result raises one assertion failure, as PoliciesAndActionsGoToTheHandler
  // counts.
  bool OnAction(ManagementPolicyContext&, const BencEntity&) override { return act; }
  bool apply = true;
  bool act = true;
  int policies = 0;
  std::vector<std::string> refuse;  // settings each policy refuses
};

// A dict that holds only the message kind "m". Callers add the other keys.
BencEntity message(const char* m) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  return d;
}

// Reads a string key from a copy, so the message passed in is left exactly as recorded.
std::string text(const BencEntity& dict, const char* key) {
  BencEntity copy(dict);
  return copy.get_string(key).c_str();
}

class ManagementClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_lock_init();
    // The trailing slash matters because storage paths are formed by appending names to this
    // prefix.
    SetStoragePath((dir.path() + "/").c_str());
    settings->host = "console.example:8443";
    settings->bootstrap_token = "boot-1";
    // Only whether a fingerprint is present matters in these tests. Without one, and without
    // disable_cert_check, Create returns null, as the first test shows.
    settings->fingerprint = std::make_shared<Vector<uint8_t>>();
    settings->fingerprint->append(reinterpret_cast<const uint8_t*>("01234567890123456789012345678901"), 32);
  }
  // Each call builds a fresh Transport and keeps a raw pointer to it before ownership moves into
  // the client. transport therefore always points at the newest client's transport. The result is
  // null when the settings are refused.
  std::unique_ptr<ManagedClient> Make() {
    auto t = std::make_unique<Transport>();
    transport = t.get();
    return ManagedClient::Create(settings, &host, std::move(t));
  }
  // Delivers a message from the server on the current connection.
  void Receive(ManagedClient& client, const BencEntity& m) {
    size_t n = 0;
    char* body = m.serialize(&n);
    client.OnConnectionMessage(client.connection(), reinterpret_cast<const uint8_t*>(body), n);
    free(body);
  }
  // Connected and authenticated with the token.
  std::unique_ptr<ManagedClient> Authenticated(const char* token) {
    auto client = Make();
    client->ConnectOrPing();
    client->OnConnectionEstablished(client->connection());
    BencEntity auth = message("auth");
    auth.set_int("error", 0);
    auth.set_string("client_token", token);
    Receive(*client, auth);
    return client;
  }

  TempDir dir;
  FakeClock clock;
  CoreLock lock;
  Host host;
  // One settings object shared by every client made in a test. The table tests change it between
  // cases, and each change carries into the cases after it.
  std::shared_ptr<ManagementServerSettings> settings = std::make_shared<ManagementServerSettings>();
  Transport* transport = nullptr;
};

TEST_F(ManagementClientTest, StartsOnlyWithAHostAndAPinnedCertificate) {
  LogCapture log;
  // Drains lines logged before the test, so the search below sees only this test's lines.
  new_main_log_lines();
  struct Case {
    const char* what;
    const char* host;
    bool fingerprint;
    bool disable_check;
    bool starts;
  } cases[] = {
      {"host and fingerprint", "h:1", true, false, true},
      {"no host", "", true, false, false},
      {"no fingerprint", "h:1", false, false, false},
      {"no fingerprint, the check explicitly off", "h:1", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings->host = c.host;
    // The reset persists into the last case, which also wants no fingerprint. There,
    // disable_cert_check alone lets the client start.
    if (!c.fingerprint) settings->fingerprint.reset();
    settings->disable_cert_check = c.disable_check;
    auto client = Make();
    EXPECT_EQ(client != nullptr, c.starts);
    if (client) {
      EXPECT_EQ(client->state(), ManagedClient::kNotConnected);
    }
  }
  // The warning may land in the captured log or in the main log, so both are searched.
  std::string lines = log.Text() + new_main_log_lines();
  EXPECT_NE(lines.find("has no \"cert_authority_fingerprint\""), std::string::npos) << lines;
}

TEST_F(ManagementClientTest, IdentifiesWithTheBootstrapTokenThenTheClientToken) {
  LogCapture log;
  auto client = Make();
  // ConnectOrPing sends "id" at once, before the socket is established. The state is kConnecting
  // until then.
  client->ConnectOrPing();
  EXPECT_EQ(client->state(), ManagedClient::kConnecting);
  ASSERT_EQ(transport->kinds(), std::vector<std::string>{"id"});
  EXPECT_EQ(text(transport->sent[0], "bootstrap_token"), "boot-1");
  EXPECT_EQ(transport->sent[0].find("client_token"), nullptr);
  EXPECT_EQ(text(transport->sent[0], "name"), "box");
  EXPECT_NE(transport->sent[0].find("ts"), nullptr);

  client->OnConnectionEstablished(client->connection());
  EXPECT_EQ(client->state(), ManagedClient::kConnected);
  BencEntity auth = message("auth");
  auth.set_int("error", 0);
  auth.set_string("client_token", "tok-2");
  Receive(*client, auth);
  EXPECT_EQ(client->context().client_token, "tok-2");
  // A successful "auth" is followed by one announcement and then a second "id", which carries the
  // new client token in place of the bootstrap token.
  ASSERT_EQ(transport->kinds(), (std::vector<std::string>{"id", "shares_announce", "id"}));
  EXPECT_EQ(text(transport->sent[2], "client_token"), "tok-2");
  EXPECT_EQ(transport->sent[2].find("bootstrap_token"), nullptr);

  // Every sent message is logged, its tokens hidden.
  EXPECT_EQ(log.Count("sending message:"), 3);
  EXPECT_EQ(log.Count("boot-1"), 0);
  EXPECT_EQ(log.Count("tok-2"), 0);
  // Three messages are logged, and two of them hold a token, the two "id" messages. Each token
  // appears only as "***".
  EXPECT_EQ(log.Count("\"***\""), 2) << log.Text();
  for (const char* step : {"\"NOT_CONFIGURED\" to \"NOT_CONNECTED\"", "\"NOT_CONNECTED\" to \"CONNECTING\"",
                           "\"CONNECTING\" to \"CONNECTED\""})
    EXPECT_EQ(log.Count(step), 1) << step;
}

TEST_F(ManagementClientTest, TimersConnectPingAnnounceAndRetryAtTheirSlots) {
  reporttest::Folder folder(dir.path(), 77, true);
  auto client = Make();
  // Connect: only after more than 30 seconds.
  clock.advance_seconds(30);
  client->SecondsTick();
  EXPECT_EQ(transport->opened, 0);
  clock.advance_seconds(1);
  client->SecondsTick();
  EXPECT_EQ(transport->opened, 1);
  client->OnConnectionEstablished(client->connection());
  size_t before = transport->sent.size();

  // Changed folders go at the 4-second slot, once however often they
  // changed; nothing changed, nothing sent.
  client->OnLocalTreeChanged(&folder);
  client->OnLocalTreeChanged(&folder);
  // Eight ticks take the clock from 31 to 39 and pass the 4-second slots at 32 and 36. The two
  // changes still produce a single announcement.
  for (int i = 0; i < 8; i++) {
    clock.advance_seconds(1);
    client->SecondsTick();
  }
  ASSERT_EQ(transport->sent.size(), before + 1);
  BencEntity announce(transport->sent.back());
  EXPECT_EQ(text(announce, "m"), "shares_announce");
  EXPECT_EQ(announce.get_list("shares")->list_size(), 1);

  // The 31-second slot pings while connected.
  for (int i = 0; i < 23; i++) {
    clock.advance_seconds(1);
    client->SecondsTick();
  }
  EXPECT_EQ(transport->kinds().back(), "ping");

  // A connection that ended: nothing is retried at once, then a new one at
  // the next slot, which sends "id" first.
  client->OnConnectionClosed(client->connection(), 61);
  EXPECT_EQ(client->state(), ManagedClient::kNotConnected);
  EXPECT_EQ(transport->closed, std::vector<int64_t>{0});
  // The close happened at 62. Thirty ticks reach 92 without a new socket, and the tick at 93, the
  // next multiple of 31, opens socket 1.
  for (int i = 0; i < 30; i++) {
    clock.advance_seconds(1);
    client->SecondsTick();
  }
  EXPECT_EQ(transport->opened, 1);
  clock.advance_seconds(1);
  client->SecondsTick();
  EXPECT_EQ(transport->opened, 2);
  EXPECT_EQ(transport->kinds().back(), "id");
  EXPECT_EQ(transport->sent.back().get_int64("conn", -1), 1);
}

// A running folder that moves data (and may be a hidden service folder).
class Moving : public reporttest::Folder {
 public:
  // Marks the folder as a service folder or not and records the bytes sent. UpdateStatistics then
  // turns those bytes into the speeds that sync_status reports.
  Moving(const std::string& root, uint64_t id, bool service, uint32_t sent) : reporttest::Folder(root, id, false) {
    is_service_folder_ = service;
    if (sent) OnBytesSent(sent);
    UpdateStatistics();
  }
};

TEST_F(ManagementClientTest, TransferStatusGoesOnlyWhileSomethingMoves) {
  struct Case {
    const char* what;
    uint32_t regular_sent;
    uint32_t service_sent;
    bool sent;
    // The regular folder gets an entry in "shares". The service folder never does, yet its bytes
    // still count in the totals: 0 + 7000 gives up = 7000 with zero shares.
    int64_t shares;
  } cases[] = {
      {"nothing moves: nothing sent", 0, 0, false, 0},
      {"a folder moves: its entry", 5000, 0, true, 1},
      {"only the service folder moves: the totals alone", 0, 7000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Moving regular(dir.path(), 1, false, c.regular_sent);
    Moving service(dir.path(), 2, true, c.service_sent);
    auto client = Make();
    client->ConnectOrPing();
    client->OnConnectionEstablished(client->connection());
    size_t before = transport->sent.size();
    // The clock is shared across cases and reaches 4, 8 and 12, so each tick falls on a 4-second
    // slot.
    clock.advance_seconds(4);
    client->SecondsTick();
    ASSERT_EQ(transport->sent.size(), before + (c.sent ? 1 : 0));
    if (!c.sent) continue;
    BencEntity status(transport->sent.back());
    EXPECT_EQ(text(status, "m"), "sync_status");
    EXPECT_EQ(status.get_list("shares")->list_size(), c.shares);
    BencEntity* total = status.get_dict("total");
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(total->get_dict("speed")->get_int64("up", -1), int64_t(c.regular_sent + c.service_sent));
    EXPECT_NE(total->get_dict("eta"), nullptr);
    EXPECT_NE(total->get_dict("diff"), nullptr);
  }
}

TEST_F(ManagementClientTest, EventsOfAnOldConnectionAndFailedConnectsLeaveNoTrace) {
  auto client = Make();
  client->ConnectOrPing();
  ObservableSocket* old = client->connection();
  client->OnConnectionClosed(old, 61);
  client->ConnectOrPing();
  ObservableSocket* fresh = client->connection();
  ASSERT_NE(fresh, old);
  size_t sent = transport->sent.size();
  // Late events of the first socket.
  client->OnConnectionClosed(old, 54);
  client->OnConnectionEstablished(old);
  EXPECT_EQ(client->state(), ManagedClient::kConnecting);
  EXPECT_EQ(client->connection(), fresh);
  EXPECT_EQ(transport->sent.size(), sent);

  // A connect that cannot start leaves the client not connected, for the
  // next slot.
  client->OnConnectionClosed(fresh, 61);
  transport->refuse = true;
  // A refused Open leaves no connection and no state change. The tick at 31, on a fresh clock,
  // tries again and starts connecting.
  client->ConnectOrPing();
  EXPECT_EQ(client->state(), ManagedClient::kNotConnected);
  EXPECT_EQ(client->connection(), nullptr);
  transport->refuse = false;
  clock.advance_seconds(31);
  client->SecondsTick();
  EXPECT_EQ(client->state(), ManagedClient::kConnecting);
}

TEST_F(ManagementClientTest, AnAuthenticationErrorResetsTheContext) {
  struct Case {
    const char* what;
    bool has_error;
    int error;
  } cases[] = {{"an error code", true, 7}, {"no error key", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Authenticated("tok-1");
    BencEntity auth = message("auth");
    // In the second case, an "auth" without an "error" key is treated as a failure just like error
    // 7.
    if (c.has_error) auth.set_int("error", c.error);
    auth.set_string("message", "revoked");
    Receive(*client, auth);
    EXPECT_EQ(client->state(), ManagedClient::kNotConnected);
    EXPECT_EQ(client->context().client_token, "");
    // The token is dropped, but the server address stays the configured host.
    EXPECT_EQ(client->context().management_server_address, settings->host);
    // The next connection identifies with the bootstrap token again.
    client->ConnectOrPing();
    EXPECT_EQ(text(transport->sent.back(), "bootstrap_token"), "boot-1");
  }
}

TEST_F(ManagementClientTest, ContextSavesAndLoadsForItsServerOnly) {
  auto client = Authenticated("tok-9");
  SyncSerializer out;
  // The saved context is a bencoded dict whose "context" entry holds the client token.
  client->SaveContext(out);
  BencEntity saved;
  ASSERT_TRUE(saved.parse(out.data(), out.data() + out.length()));
  BencEntity* context = saved.get_dict("context");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(text(*context, "client_token"), "tok-9");

  struct Case {
    const char* what;
    std::string address;
    const char* token;  // the token loaded
  } cases[] = {
      {"its own server", settings->host, "tok-9"},
      {"another server", "elsewhere:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BencEntity sit(saved);
    BencEntity* loaded_context = sit.get_dict("context");
    // Replaces the saved address and policy id, so each case decides which server the context
    // claims to belong to.
    loaded_context->erase("management_server_address");
    loaded_context->set_string_utf8("management_server_address", c.address.c_str());
    loaded_context->erase("policy_id");
    loaded_context->set_int64("policy_id", 5);
    auto loaded = Make();
    loaded->LoadContext(&sit);
    EXPECT_EQ(loaded->context().client_token, c.token);
    // c.token[0] is nonzero only in the matching-server case. A context from another server loads
    // neither its token nor its policy id.
    EXPECT_EQ(loaded->context().policy_id, c.token[0] ? 5 : 0);
    // Whatever the saved address, the loaded context reports the configured host.
    EXPECT_EQ(loaded->context().management_server_address, settings->host);
  }
  // A "SIT" without a context keeps the fresh one.
  BencEntity empty;
  empty.init_dict();
  auto fresh = Make();
  fresh->LoadContext(&empty);
  EXPECT_EQ(fresh->context().client_token, "");
}

TEST_F(ManagementClientTest, PoliciesAndActionsGoToTheHandler) {
  LogCapture log;
  Handler handler;
  auto client = Authenticated("tok");
  struct Case {
    const char* what;
    ManagementPolicyHandler* handler;
    bool applies;
    int64_t policy_id_after;
  } cases[] = {
      {"no handler: ignored", nullptr, true, 0},
      {"refused: the id is not recorded", &handler, false, 0},
      {"applied: the id is recorded", &handler, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler is global, so it is reset at the end to keep it out of other tests.
    SetManagementPolicyHandler(c.handler);
    handler.apply = c.applies;
    BencEntity policy = message("policy");
    policy.set_int64("id", 12);
    size_t before = transport->sent.size();
    Receive(*client, policy);
    EXPECT_EQ(client->context().policy_id, c.policy_id_after);
    std::vector<std::string> kinds = transport->kinds();
    ASSERT_GT(kinds.size(), before);
    // Every policy, even one that is ignored or refused, is answered first by an announcement.
    EXPECT_EQ(kinds[before], "shares_announce");
  }
  // Two, because the case without a handler never reaches it.
  EXPECT_EQ(handler.policies, 2);

  uint64_t asserts = assert_failed_count();
  handler.act = true;
  Receive(*client, message("action"));
  EXPECT_EQ(assert_failed_count(), asserts);
  handler.act = false;
  Receive(*client, message("action"));
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  SetManagementPolicyHandler(nullptr);

  // What is not a message, or not one of ours, changes nothing.
  const std::string junk[] = {"", "i5e", "de", "d1:m5:hello3:bad", "d1:xi1ee", "d1:m5:helloe"};
  for (const std::string& bytes : junk)
    client->OnConnectionMessage(client->connection(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(client->state(), ManagedClient::kConnected);
  EXPECT_EQ(log.Count("received invalid message"), 5);
  EXPECT_EQ(log.Count("unsupported \"hello\" message type"), 1);
}

TEST_F(ManagementClientTest, RefusedSettingsGoOutWithTheNextAnnouncementOnly) {
  Handler handler;
  SetManagementPolicyHandler(&handler);
  auto client = Authenticated("tok");
  handler.apply = false;
  // Both errors are reported even though the policy is also refused.
  handler.refuse = {"bind_port", "max_ul_rate"};
  size_t before = transport->sent.size();
  Receive(*client, message("policy"));
  ASSERT_GT(transport->sent.size(), before);
  BencEntity announce(transport->sent[before]);
  EXPECT_EQ(text(announce, "m"), "shares_announce");
  BencEntity* errors = announce.get_list("errors");
  ASSERT_TRUE(errors && errors->list_size() == 2) << announce.to_json_string().c_str();
  // The setting's name goes under "share", the code under "error" and the text under
  // "error_description", in the order they were reported.
  EXPECT_EQ(text(*errors->list_at(0), "share"), "bind_port");
  EXPECT_EQ(errors->list_at(0)->get_int("error", 0), 5);
  EXPECT_EQ(text(*errors->list_at(0), "error_description"), "range error");
  EXPECT_EQ(text(*errors->list_at(1), "share"), "max_ul_rate");

  // Reported once: the next announcement carries no error.
  handler.refuse.clear();
  before = transport->sent.size();
  Receive(*client, message("policy"));
  ASSERT_GT(transport->sent.size(), before);
  BencEntity next(transport->sent[before]);
  // The list is present but empty: the errors are cleared once sent.
  ASSERT_TRUE(next.get_list("errors"));
  EXPECT_EQ(next.get_list("errors")->list_size(), 0);
  SetManagementPolicyHandler(nullptr);
}

TEST_F(ManagementClientTest, ANewEventsServerKeepsEveryPendingEvent) {
  auto client = Authenticated("tok");
  client->SetEventsServerAddress("http://127.0.0.1:9/a");
  std::shared_ptr<EventsReporter> first = client->events_reporter();
  ASSERT_NE(first, nullptr);
  BencEntity data;
  data.init_dict();
  data.set_string("path", "x");
  first->History().AddEvent("file_added", data);
  int64_t pending = first->History().TotalEvents();
  ASSERT_GT(pending, 0);

  client->SetEventsServerAddress("http://127.0.0.1:9/a");
  // Setting the same address again keeps the same reporter object.
  EXPECT_EQ(client->events_reporter(), first);
  // The test drops its reference, so the count checked below comes from the reporter the client
  // now holds.
  first.reset();
  client->SetEventsServerAddress("http://127.0.0.1:9/b");
  ASSERT_NE(client->events_reporter(), nullptr);
  // A new address builds a new reporter, yet every event still pending on the old one carries
  // over.
  EXPECT_EQ(client->events_reporter()->History().TotalEvents(), pending);
  EXPECT_EQ(client->context().events_server_address, "http://127.0.0.1:9/b");
}

TEST_F(ManagementClientTest, DeviceNameChangeIdentifiesOnlyWhileConnecting) {
  auto client = Make();
  // Before any connection exists, a name change sends nothing.
  client->OnDeviceNameChanged("new");
  EXPECT_TRUE(transport->sent.empty());
  client->ConnectOrPing();
  // While connecting, a name change sends a second "id" at once.
  client->OnDeviceNameChanged("new");
  EXPECT_EQ(transport->kinds(), (std::vector<std::string>{"id", "id"}));
}

}  // namespace
