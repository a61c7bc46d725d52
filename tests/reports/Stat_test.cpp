// The usage statistics against a statistics server on loopback that decodes
// every request back into its event: the shared base query, the keys of
// each kind of event, Base64 that survives the query, the cases in which
// nothing goes out, the daily check-in, the "stat" record across restarts,
// the usage record, link ids and size rounding, and the shutdown wait.
#include "reports/Stat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "net/network.h"
#include "platform/OSInfo.h"
#include "runtime/UsageCounters.h"
#include "runtime/settings.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace {

// One request of the server, read back: the source number and the event's
// JSON dictionary.
struct Received {
  std::string raw_query;
  int source = -1;
  BencEntity event;
};

Received decode(const std::string& request) {
  Received r;
  const size_t start = request.find("GET /e?");
  const size_t end = request.find(" HTTP/1.1");
  if (start == std::string::npos || end == std::string::npos) return r;
  r.raw_query = request.substr(start + 7, end - start - 7);
  const size_t e = r.raw_query.find("&e=");
  if (r.raw_query.compare(0, 2, "i=") != 0 || e == std::string::npos) return r;
  r.source = atoi(r.raw_query.c_str() + 2);
  qstring b64(r.raw_query.substr(e + 3).c_str());
  url_decode_string(b64);
  std::vector<uint8_t> json(b64.size() + 4);
  const int n = base64_decode(json.data(), json.size(), b64.c_str(), b64.size());
  if (n <= 0) return r;
  std::string text(reinterpret_cast<const char*>(json.data()), static_cast<size_t>(n));
  BencJson parsed(text.c_str(), static_cast<int64_t>(text.size()));
  if (parsed.last_status() == JsonParser::kOk && parsed.result().list_at(0))
    r.event.copy_from(*parsed.result().list_at(0));
  return r;
}

std::string bencoded(const BencEntity& value) {
  size_t length = 0;
  char* bytes = value.serialize(&length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  free(bytes);
  return out;
}

std::string text_of(const BencEntity& dict, const char* key) {
  BencEntity& d = const_cast<BencEntity&>(dict);
  return d.get_string(key).c_str();
}

// The request of the event with this action (requests may arrive in any
// order: each has a connection of its own).
const Received& of_action(const std::vector<Received>& got, const char* action) {
  static const Received none;
  for (const Received& r : got)
    if (text_of(r.event, "action") == action) return r;
  ADD_FAILURE() << "no event " << action;
  return none;
}

class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();  // events are dropped while the network is not running
    Settings::ResetForTest();
    Stat::ResetForTest();
    Stat::SetHost(StatHost());
    g_settings.send_statistics = true;
    g_settings.statistics_server = ("http://127.0.0.1:" + std::to_string(server.port)).c_str();
  }
  void TearDown() override {
    // Every request ends before the next test.
    nettest::run_until([] { return Stat::PendingRequests() == 0; }, 5000);
    Stat::SetHost(StatHost());
    Stat::ResetForTest();
    Settings::ResetForTest();
  }

  // The host of a running core (optionally with usage facts).
  void run_core(std::function<bool(StatUsageFacts*)> usage = nullptr) {
    StatHost host;
    host.core_running = [] { return true; };
    host.language = [] { return qstring("de"); };
    host.usage = std::move(usage);
    Stat::SetHost(host);
    Stat::LoadState(nullptr);
  }

  // Waits for `n` requests and decodes them.
  std::vector<Received> received(size_t n) {
    EXPECT_TRUE(nettest::run_until([&] { return server.count() >= n && Stat::PendingRequests() == 0; }, 8000));
    std::vector<Received> out;
    for (const std::string& r : server.requests()) out.push_back(decode(r));
    return out;
  }

  httpsrv::Server server{[](const std::string&, int) { return httpsrv::answer("200 OK", "", ""); }};
};

TEST_F(StatTest, BaseQueryIsEscapedAndInKeyOrder) {
  EXPECT_EQ(
      std::string(Stat::BaseQuery().c_str()),
      "b=sync&lang=en&pl=linux&sysver=" + std::string(url_encode(GetOSVersion().c_str()).c_str()) + "&v=33751047");
  StatHost host;
  host.language = [] { return qstring("pt BR&x=1"); };
  host.managed = [] { return true; };
  Stat::SetHost(host);
  const std::string q = Stat::BaseQuery().c_str();
  EXPECT_EQ(q.substr(0, 26), "b=it&lang=pt%20BR%26x%3D1&");
  EXPECT_EQ(q.find('?'), std::string::npos);
}

// Every event carries the common keys; each kind adds its own.
TEST_F(StatTest, EachEventArrivesWithItsKeys) {
  run_core();
  Settings::SetFromText(Settings::FindByName("computer_id"), "client-7");
  g_settings.campaign_code = 12;
  Stat::Tick();  // "startup", and from now on events go out at once
  struct Case {
    const char* name;
    const char* action;
    int source;
    std::function<void()> raise;
    std::function<void(const BencEntity&)> check;
  };
  const Case cases[] = {
      {"syncBasic", "install", 2000, [] { Stat::SendInstallEvent(); },
       [](const BencEntity& e) { EXPECT_EQ(text_of(e, "type"), "regular"); }},
      {"syncBasic", "upgrade", 2000, [] { Stat::SendUpgradeEvent("2.2.9"); },
       [](const BencEntity& e) { EXPECT_EQ(text_of(e, "pv"), "2.2.9"); }},
      {"syncShareLink", "created", 2002,
       [] { Stat::ReportShareLinkCreated("https://link.example/f#K3Y2", "folder", "rw", 3600, true, 5, 12345, false); },
       [](const BencEntity& e) {
         EXPECT_EQ(e.get_int64("lid"), 1076051590);
         EXPECT_EQ(text_of(e, "type"), "folder");
         EXPECT_EQ(text_of(e, "access"), "rw");
         EXPECT_EQ(e.get_int64("exp_time"), 3600);
         EXPECT_EQ(e.get_int64("uses_limit"), 5);
         EXPECT_TRUE(e.get_json_bool("approvals"));
         EXPECT_EQ(text_of(e, "ft"), "regular");
         EXPECT_EQ(e.get_int64("sz"), 12000);
       }},
      {"syncShareLink", "added", 2002, [] { Stat::ReportShareLinkAdded("1", true, "ok"); },
       [](const BencEntity& e) {
         EXPECT_EQ(e.get_int64("lid"), 896145707);
         EXPECT_TRUE(e.get_json_bool("added"));
         EXPECT_EQ(text_of(e, "reason"), "ok");
       }},
      {"syncShareLink", "approved", 2002, [] { Stat::ReportShareLinkApproved("abc5", false); },
       [](const BencEntity& e) {
         EXPECT_EQ(e.get_int64("lid"), 653358698);
         ASSERT_NE(e.find("approved"), nullptr);
         EXPECT_FALSE(e.get_json_bool("approved", true));
       }},
      {"syncSS", "changeMode", 2000, [] { Stat::ReportModeChanged(true, false); },
       [](const BencEntity& e) {
         EXPECT_TRUE(e.get_json_bool("mode"));
         EXPECT_FALSE(e.get_json_bool("m", true));
       }},
      {"syncSS", "fileAction", 2000, [] { Stat::ReportFileAction("open"); },
       [](const BencEntity& e) { EXPECT_EQ(text_of(e, "fa"), "open"); }},
      {"syncMF", "create", 2000, [] { Stat::ReportMasterFolderCreated("link"); },
       [](const BencEntity& e) { EXPECT_EQ(text_of(e, "t"), "link"); }},
  };
  for (const Case& c : cases) c.raise();
  const std::vector<Received> got = received(1 + std::size(cases));
  ASSERT_EQ(got.size(), 1 + std::size(cases));
  EXPECT_EQ(of_action(got, "startup").source, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.action);
    const Received& r = of_action(got, c.action);
    EXPECT_EQ(r.source, c.source);
    const BencEntity& e = r.event;
    ASSERT_TRUE(e.is_dict());
    EXPECT_EQ(text_of(e, "eventName"), c.name);
    EXPECT_EQ(text_of(e, "action"), c.action);
    EXPECT_EQ(text_of(e, "pl"), "linux");
    EXPECT_EQ(text_of(e, "sysver"), GetOSVersion());
    EXPECT_EQ(text_of(e, "cid"), "client-7");
    EXPECT_EQ(text_of(e, "cv"), "2.3.7");
    EXPECT_EQ(e.get_int64("cc"), 12);
    EXPECT_EQ(text_of(e, "b"), "sync");
    EXPECT_NEAR(static_cast<double>(e.get_int64("ts")), static_cast<double>(get_wall_seconds()), 60);
    EXPECT_GE(e.get_int64("ssb"), 0);
    EXPECT_EQ(e.find("uid"), nullptr);  // no identity
    // Only the day's basic events carry the usage record.
    EXPECT_EQ(e.find("fol"), nullptr);
    c.check(e);
  }
}

// "+" and "/" of the Base64 text are escaped, so the server reads the very
// text that was sent.
TEST_F(StatTest, Base64WithPlusAndSlashArrivesIntact) {
  run_core();
  Stat::Tick();
  const char* text =
      "??????????"
      ">>>>>>>>>>";  // aligned somewhere: "/" and "+"
  Stat::ReportFileAction(text);
  const std::vector<Received> got = received(2);
  ASSERT_EQ(got.size(), 2u);
  const Received& r = of_action(got, "fileAction");
  EXPECT_NE(r.raw_query.find("%2F"), std::string::npos);
  EXPECT_NE(r.raw_query.find("%2B"), std::string::npos);
  EXPECT_EQ(r.raw_query.find('+'), std::string::npos);
  EXPECT_EQ(text_of(r.event, "fa"), text);
}

// Switched off, without a server, or a plain-http server elsewhere than on
// this machine: nothing goes out, while the counters still grow.
TEST_F(StatTest, NothingIsSentWithoutSwitchAndUsableServer) {
  const struct {
    bool on;
    const char* server;  // null: the loopback sink
    bool plain_allowed;
    bool sent;
  } cases[] = {
      {false, nullptr, false, false},
      {true, "", false, false},
      {true, "http://192.0.2.1:9", false, false},
      {true, "ftp://127.0.0.1/", false, false},
      {true, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server ? c.server : "(sink)");
    Stat::ResetForTest();
    g_settings.send_statistics = c.on;
    g_settings.allow_plain_http = c.plain_allowed;
    if (c.server) g_settings.statistics_server = c.server;
    run_core();
    const size_t before = server.count();
    Stat::Tick();
    Stat::ReportShareLinkAdded("1", true, "ok");
    EXPECT_EQ(Stat::UsageCount("la"), 1u);
    if (c.sent) {
      EXPECT_EQ(received(before + 2).size(), before + 2);
    } else {
      EXPECT_EQ(Stat::PendingRequests(), 0);
      nettest::run_turns(20);
      EXPECT_EQ(server.count(), before);
    }
    g_settings.statistics_server = ("http://127.0.0.1:" + std::to_string(server.port)).c_str();
  }
}

// Events raised before the core runs wait for it and go out without the
// usage record; "startup" once a run, then "checkin" once a day.
TEST_F(StatTest, QueueThenStartupThenDailyCheckin) {
  int usage_asked = 0;
  Stat::SendInstallEvent();
  Stat::SendEvent("syncMD", "connect", nullptr, true);
  Stat::Tick();  // not loaded, no core: nothing
  EXPECT_EQ(server.count(), 0u);
  run_core([&](StatUsageFacts* f) {
    usage_asked++;
    f->folders.push_back(StatFolderFacts());
    return true;
  });
  Stat::Tick();
  std::vector<Received> got = received(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text_of(of_action(got, "install").event, "type"), "regular");
  EXPECT_EQ(of_action(got, "connect").event.find("fol"), nullptr);
  EXPECT_EQ(of_action(got, "startup").event.get_int64("fol"), 1);

  {
    FakeClock clock;
    for (int i = 0; i < 3; i++) {
      clock.advance_seconds(40000);  // 40000, 80000: not a day; 120000: a day
      Stat::Tick();
    }
    EXPECT_EQ(Stat::EventCount("syncBasic", "checkin"), 1u);
    clock.advance_seconds(3600);
    Stat::Tick();
    EXPECT_EQ(Stat::EventCount("syncBasic", "checkin"), 1u);
    EXPECT_EQ(Stat::EventCount("syncBasic", "startup"), 1u);
  }
  // The usage record is gathered for the day's events only, not every tick.
  EXPECT_EQ(usage_asked, 2);
  got = received(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(of_action(got, "checkin").event.get_int64("fol"), 1);
}

// "stat" written and read again keeps every counter; a record of the earlier
// form (lower layers' figures and selection counts only, unknown keys) and
// a state file that predates "stat" load too.
TEST_F(StatTest, StatRecordSurvivesRestarts) {
  auto save = [] {
    SyncSerializer out;
    Stat::Save(out);
    BencEntity saved;
    EXPECT_TRUE(saved.parse(out.data(), out.data() + out.length()));
    return saved;
  };
  BencEntity earlier;
  earlier.init_dict();
  earlier.set_int64("direct", 100);
  earlier.set_int64("ppr", 3);
  earlier.set_int64("relay", 7);
  earlier.set_int64("tpr", 2);
  earlier.set_int64("ssfs", 4);
  earlier.set_int64("ssfc", 1);
  earlier.set_int64("counter", 5);
  Stat::LoadState(&earlier);
  EXPECT_EQ(Stat::UsageCount("ssfs"), 4u);
  Stat::CountUsage("ssfd");
  Stat::CountRefusedAddition();
  Stat::CountRefusedNesting();
  Stat::ReportShareLinkCreated("6", "folder", "ro", 0, false, 0, 0, false);  // l grows, no event
  Stat::AddTransferredBytes(10);
  BencEntity first = save();
  EXPECT_EQ(first.get_int64("data"), 117);  // relay + direct, then 10 more
  EXPECT_EQ(first.get_int64("direct"), 100);
  EXPECT_EQ(first.get_int64("tpr"), 2);
  EXPECT_EQ(first.get_int64("ssfd"), 1);
  EXPECT_EQ(first.get_int64("eaf"), 1);
  EXPECT_EQ(first.get_int64("enf"), 1);
  EXPECT_EQ(first.get_int64("l"), 1);
  EXPECT_GT(first.get_int64("lastDataTrasferredTime"), 0);
  EXPECT_EQ(Stat::EventCount("syncShareLink", "created"), 0u);

  Stat::ResetForTest();
  Stat::LoadState(&first);
  BencEntity second = save();
  EXPECT_EQ(bencoded(second), bencoded(first));

  Stat::ResetForTest();
  BencEntity file;
  file.init_dict();
  file.set_int64("directTotal", 50);
  file.set_int64("relayTotal", 20);
  Stat::LoadState(nullptr, &file);
  BencEntity old = save();
  EXPECT_EQ(old.get_int64("direct"), 50);
  EXPECT_EQ(old.get_int64("relay"), 20);
  EXPECT_EQ(old.get_int64("data"), 0);
  EXPECT_EQ(old.get_int64("ssfs"), 0);

  // Totals at the top of the range stay there instead of turning negative.
  Stat::ResetForTest();
  BencEntity full;
  full.init_dict();
  full.set_int64("direct", INT64_MAX);
  full.set_int64("relay", INT64_MAX);
  full.set_int64("ssfs", INT64_MAX);
  full.set_int64("la", -3);
  Stat::LoadState(&full);
  Stat::CountUsage("ssfs");
  Stat::AddTransferredBytes(5);
  BencEntity top = save();
  EXPECT_EQ(top.get_int64("data"), INT64_MAX);
  EXPECT_EQ(top.get_int64("ssfs"), INT64_MAX);
  EXPECT_EQ(top.get_int64("la"), 0);
}

TEST(StatTables, SizeRounding) {
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 0},
      {0, 0},
      {1, 100},
      {100, 100},
      {101, 100},
      {567, 560},
      {999, 990},
      {1000, 1000},
      {12345, 12000},
      {99999, 99000},
      {int64_t{1} << 40, 1000000000000},
  };
  for (const auto& [size, rounded] : cases) EXPECT_EQ(Stat::RoundSize(size), rounded) << size;
}

TEST(StatTables, LinkIds) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"1", 896145707u}, {"abc5", 653358698u}, {"https://link.example/f#K3Y2", 1076051590u}, {"abc6", 0u}, {"abc0", 0u},
      {"", 0u},          {nullptr, 0u},
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(Stat::GetLinkId(link), id) << (link ? link : "(null)");
}

// The usage record's reading of the folders: "sff" counts the folders that
// hold exactly one synced file.
TEST_F(StatTest, UsageRecordFromTheFacts) {
  run_core([](StatUsageFacts* f) {
    f->folders = {{1, false, 'D', 'W', 0}, {0, true, 0, 'R', 0}, {1, true, 0, 0, 'O'}, {5, false, 'H', 'W', 0}};
    f->peers = 3;
    f->users = 2;
    f->recent_peer = true;
    f->md_devices = 2;
    return true;
  });
  Stat::CountUsage("ssfs");
  BencEntity data;
  Stat::AddUsageRecord(data);
  EXPECT_EQ(data.get_int64("fil"), 7);
  EXPECT_EQ(data.get_int64("fol"), 4);
  EXPECT_EQ(data.get_int64("fols"), 2);
  EXPECT_EQ(data.get_int64("sff"), 2);
  EXPECT_EQ(text_of(data, "kd"), "DH");
  EXPECT_EQ(data.get_int64("peers"), 3);
  EXPECT_EQ(data.get_int64("users"), 2);
  EXPECT_TRUE(data.get_json_bool("deu"));
  EXPECT_FALSE(data.get_json_bool("odeu", true));
  EXPECT_EQ(data.get_int64("ssfs"), 1);
  EXPECT_EQ(data.get_int64("md"), 2);
  BencEntity* foli = data.get_dict("foli");
  ASSERT_NE(foli, nullptr);
  EXPECT_EQ(foli->get_dict("s")->get_int64("W"), 2);
  EXPECT_EQ(foli->get_dict("s")->get_int64("R"), 1);
  EXPECT_EQ(foli->get_dict("s")->find("E"), nullptr);  // a count of 0 is left out
  EXPECT_EQ(foli->get_dict("a")->get_int64("O"), 1);
}

// The shutdown waits for the last request, but not longer than 5 seconds.
TEST_F(StatTest, ShutdownWaitsForTheLastRequestAtMostFiveSeconds) {
  httpsrv::Server slow([](const std::string&, int) { return httpsrv::kHold; });
  g_settings.statistics_server = ("http://127.0.0.1:" + std::to_string(slow.port)).c_str();
  run_core();
  Stat::Tick();
  ASSERT_TRUE(nettest::run_until([&] { return slow.count() == 1; }, 5000));
  EXPECT_TRUE(Stat::IsIdle());  // a request pending, but no shutdown yet
  Stat::SendShutdownEvent();
  ASSERT_TRUE(nettest::run_until([&] { return slow.count() == 2; }, 5000));
  EXPECT_EQ(Stat::PendingRequests(), 2);
  EXPECT_FALSE(Stat::IsIdle());
  {
    FakeClock clock;
    clock.advance_seconds(6);
    EXPECT_TRUE(Stat::IsIdle());
  }
}

}  // namespace
