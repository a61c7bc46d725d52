// Folder configurations: which domain a folder belongs to, a domain's
// configuration shared by its folders, fetched from a stub configuration
// server on loopback (documents that hold only part of the keys, the retry
// while nothing came, the refresh interval), the cache that carries the
// lists over a restart, hosts named by keys that are never asked, and what a
// discovery is given.
#include "sync/FolderConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/SyncSerializer.h"
#include "foundation/strfmt.h"
#include "net/DnsResolver.h"
#include "net/network.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"
#include "sync/PeerID.h"
#include "sync/SyncDiscovery.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"
#include "tests/runtime/settings_support.h"
#include "tests/sync/tracker_support.h"

namespace {

std::string text_of(const SockAddr& a) { return string_fmt("%A", a).c_str(); }

// Keeps the list's own order, so a comparison also checks order. The cache test shows that order
// need not match the order the addresses were added in.
std::vector<std::string> texts_of(const ServerList& list) {
  std::vector<std::string> out;
  for (const ServerList::Entry& e : list.entries()) out.push_back(text_of(e.address));
  return out;
}

// An empty suffix gives a plain key. Otherwise the suffix goes after "@" and becomes the key's
// host. A key that fails to parse is recorded as a test failure but still returned as null, so
// callers assert on it before use.
std::shared_ptr<FolderKey> key_at(const std::string& suffix) {
  std::string text = SyncSecret::GenerateV3().c_str();
  if (!suffix.empty()) text += "@" + suffix;
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(text.c_str());
  EXPECT_TRUE(key) << suffix;
  return key;
}

// Wraps a document in a 200 OK answer from the stub server.
std::string json_answer(const std::string& body) { return httpsrv::answer("200 OK", "", body); }

class FolderConfigTest : public ::testing::Test {
 protected:
  // FolderConfig keeps its configurations in static state, so ClearAll runs before each test and
  // again after it. Fetch outcomes go to trackertest::Capture and stay there until Deliver runs
  // them. The three settings are saved, then set to no configuration server, no local hosts and a
  // 3600 s interval. Several expectations rely on that 3600.
  void SetUp() override {
    network_init();
    DebugOptions::create();
    uint8_t own[20] = {0x20, 1};
    foundation_settings::set_peer_id(own);
    FolderConfig::ClearAll();
    FolderConfig::SetMessagePoster(&trackertest::Capture);
    saved_server_ = g_settings.config_server;
    saved_allow_ = g_settings.config_allow_local_hosts;
    saved_interval_ = g_settings.config_refresh_interval;
    g_settings.config_server = "";
    g_settings.config_allow_local_hosts = false;
    g_settings.config_refresh_interval = 3600;
    // Drains the log so later counts of lines see only this test's output.
    new_log_lines();
  }
  void TearDown() override {
    // Runs any outcome still captured while the poster is set, before it is taken away.
    trackertest::DeliverCaptured();
    FolderConfig::SetMessagePoster(nullptr);
    FolderConfig::SetManagementServerName(nullptr);
    FolderConfig::ClearAll();
    g_settings.config_server = saved_server_;
    g_settings.config_allow_local_hosts = saved_allow_;
    g_settings.config_refresh_interval = saved_interval_;
  }

  // FolderConfig::Refresh is called with both the core and network locks held. The result tells
  // whether a fetch was started: it is false when the configuration is not due or has nothing to
  // fetch.
  static bool Refresh(const std::shared_ptr<FolderConfig>& config, const FolderKey& key) {
    CoreLock core;
    NetworkLock net;
    return FolderConfig::Refresh(config, key);
  }
  // Turns the network loop until a fetch's outcome has been posted, then
  // runs it as the sync thread would. Bounded in real time: the clock of a
  // test may be frozen.
  static bool Deliver() {
    // The limit uses the steady clock, not the FakeClock, so a frozen test clock cannot make this
    // loop wait forever.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    NetworkLoopClock clock;
    network_loop_clock_start(&clock);
    for (;;) {
      {
        // The queue is checked under its mutex because the fetch's outcome is posted from the
        // network loop's side.
        std::lock_guard<std::mutex> g(trackertest::posted().mutex);
        if (!trackertest::posted().messages.empty()) break;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      // A zero timeout keeps each turn short, and the 1 ms sleep stops the loop from spinning hot.
      network_loop_turn(&clock, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // True only if at least one captured message was actually run.
    return trackertest::DeliverCaptured() > 0;
  }
  // A key naming the stub server on loopback, which keys may name here.
  std::shared_ptr<FolderKey> KeyFor(const httpsrv::Server& server) {
    // This turns local hosts on as a side effect, so a test that checks the local-host refusal
    // must build its keys with key_at instead.
    g_settings.config_allow_local_hosts = true;
    return key_at("127.0.0.1:" + std::to_string(server.port));
  }

  // The three saved settings are restored by TearDown.
  qstring saved_server_;
  bool saved_allow_ = false;
  int32_t saved_interval_ = 0;
};

// Passed as a function pointer to SetManagementServerName; its result is the name a console
// configuration must be registered under.
qstring management_name() { return "console.example"; }

TEST_F(FolderConfigTest, ADomainIsTheConsoleTheKeysHostOrTheConfigurationServer) {
  std::shared_ptr<FolderKey> plain = key_at("");
  std::shared_ptr<FolderKey> hosted = key_at("config.example:8080");
  std::shared_ptr<FolderKey> no_port = key_at("config.example");
  ASSERT_TRUE(plain && hosted && no_port);

  // With no configuration server set, a plain key belongs to the empty domain.
  EXPECT_EQ(FolderConfig::DomainFor(*plain).text, "");
  EXPECT_EQ(FolderConfig::DomainFor(*hosted).text, "config.example:8080");
  EXPECT_TRUE(FolderConfig::DomainFor(*hosted).from_key);
  // No default port is added to a key's host.
  EXPECT_EQ(FolderConfig::DomainFor(*no_port).text, "config.example");
  g_settings.config_server = "servers.example:81";
  EXPECT_EQ(FolderConfig::DomainFor(*plain).text, "servers.example:81");
  EXPECT_FALSE(FolderConfig::DomainFor(*plain).from_key);

  // The console's domain applies once a configuration of it is known, and
  // then to every folder.
  FolderConfig::SetManagementServerName(&management_name);
  // Naming the console is not enough; its domain takes effect only once AddConfig registers a
  // configuration under that name.
  EXPECT_EQ(FolderConfig::DomainFor(*plain).text, "servers.example:81");
  std::shared_ptr<FolderConfig> console =
      FolderConfig::AddConfig("console.example", {"198.51.100.4"}, {"198.51.100.5:99"}, {});
  EXPECT_EQ(FolderConfig::DomainFor(*plain).text, "console.example");
  EXPECT_EQ(FolderConfig::DomainFor(*hosted).text, "console.example");
  EXPECT_EQ(FolderConfig::GetForFolder(*hosted), console);
  EXPECT_EQ(texts_of(console->trackers()), std::vector<std::string>{"198.51.100.4:3000"});
  // AddConfig fills the lists but does not count as a fetch.
  EXPECT_FALSE(console->loaded());
}

TEST_F(FolderConfigTest, FoldersOfOneDomainShareOneConfigurationAndOneFetch) {
  httpsrv::Server server([](const std::string&, int) {
    return json_answer(R"({"trackers": [{"addr": "198.51.100.1"}], "relays": [{"addr": "198.51.100.2:4000"}],
                           "mobile_push_proxies": [{"addr": "198.51.100.3:5000"}], "refresh": 600})");
  });
  ASSERT_NE(server.port, 0);
  std::shared_ptr<FolderKey> one = KeyFor(server);
  // Same host and port as the first key, so it shares the domain and the configuration object.
  std::shared_ptr<FolderKey> two = key_at("127.0.0.1:" + std::to_string(server.port));
  // Port 1 makes it a different domain, so it gets a different configuration.
  std::shared_ptr<FolderKey> elsewhere = key_at("127.0.0.1:1");
  ASSERT_TRUE(one && two && elsewhere);
  std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*one);
  EXPECT_EQ(FolderConfig::GetForDiscovery(*two), config);
  EXPECT_NE(FolderConfig::GetForFolder(*elsewhere), config);

  EXPECT_TRUE(Refresh(config, *one));
  // The second folder's key reaches the same shared configuration, so no second fetch starts.
  EXPECT_FALSE(Refresh(config, *two));
  ASSERT_TRUE(Deliver());
  EXPECT_EQ(server.count(), 1u);
  EXPECT_NE(server.requests()[0].find("GET /sync.conf HTTP/1.1\r\n"), std::string::npos);
  EXPECT_TRUE(config->loaded());
  EXPECT_EQ(config->refresh(), 600);
  EXPECT_EQ(text_of(config->GetTracker(*two)), "198.51.100.1:3000");
  EXPECT_EQ(texts_of(config->relays()), std::vector<std::string>{"198.51.100.2:4000"});
  EXPECT_TRUE(FolderConfig::AllLoaded());
  // Once loaded, the configuration is not due until its refresh of 600 s passes, so the server
  // still counts one request.
  EXPECT_FALSE(Refresh(config, *two));
  EXPECT_EQ(server.count(), 1u);
}

// Each document is applied to a configuration that already holds one
// server of each kind and a refresh of 600.
TEST_F(FolderConfigTest, ADocumentReplacesOnlyTheListsItHolds) {
  const char* before = R"({"trackers": [{"addr": "198.51.100.1"}], "relays": [{"addr": "198.51.100.2"}],
                           "mobile_push_proxies": [{"addr": "198.51.100.3"}], "refresh": 600})";
  // Each of the three lists in `before` names one server without a port, so each is expected with
  // port 3000.
  const std::vector<std::string> t = {"198.51.100.1:3000"}, r = {"198.51.100.2:3000"}, p = {"198.51.100.3:3000"};
  struct Case {
    const char* what;
    const char* document;
    bool parsed;
    std::vector<std::string> trackers, relays, proxies;
    int32_t refresh;
    const char* line;  // a default line it writes
  };
  // In these cases a list that is missing or not an array keeps its old entries, while an array,
  // even an empty one, replaces them. A refresh that is missing or not an integer falls to the
  // 3600 interval setting, and one above 32 bits is capped at INT32_MAX. A document that is not a
  // JSON object returns false and leaves every list and the old refresh of 600.
  const Case cases[] = {
      {"only trackers and a refresh",
       R"({"trackers": [{"addr": "203.0.113.9:7"}], "refresh": 60})",
       true,
       {"203.0.113.9:7"},
       r,
       p,
       60,
       "Failed to get relays from folder config"},
      {"push proxies as a string",
       R"({"mobile_push_proxies": "203.0.113.1", "relays": []})",
       true,
       t,
       {},
       p,
       3600,
       "Failed to get push proxies from folder config"},
      {"push proxies as a string, relays anything",
       R"({"mobile_push_proxies": "x", "relays": {"addr": "203.0.113.1"}})", true, t, r, p, 3600,
       "Failed to get push proxies from folder config"},
      {"entries without an address are left out",
       R"({"trackers": [{"addr": "[2001:db8::1]:9"}, 5, {"addr": 7}, {"addr": "name.example"}, {}, {"addr": "203.0.113.2"},
           {"addr": "0.0.0.0:9"}, {"addr": "[::0]:9"}]})",
       true,
       {"[2001:db8::1]:9", "203.0.113.2:3000"},
       r,
       p,
       3600,
       "Failed to get relays"},
      {"a refresh that is not an integer", R"({"refresh": "60"})", true, t, r, p, 3600,
       "Failed to get trackers from folder config"},
      {"refresh beyond 32 bits is capped", R"({"refresh": 99999999999})", true, t, r, p, INT32_MAX,
       "Failed to get trackers"},
      {"not JSON", "<html>", false, t, r, p, 600, "Failed to parse folder config. Error:"},
      {"cut short", R"({"trackers": [{"addr": )", false, t, r, p, 600, "Failed to parse folder config"},
      {"not an object", R"([{"trackers": []}])", false, t, r, p, 600, "Failed to parse folder config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whether or not the previous iteration's object comes back, parsing `before` next resets it
    // to the same starting state.
    std::shared_ptr<FolderConfig> config = FolderConfig::GetOrCreate("configs.example");
    ASSERT_TRUE(FolderConfig::ParseJson(*config, before, strlen(before)));
    new_log_lines();
    EXPECT_EQ(FolderConfig::ParseJson(*config, c.document, strlen(c.document)), c.parsed);
    EXPECT_EQ(texts_of(config->trackers()), c.trackers);
    EXPECT_EQ(texts_of(config->relays()), c.relays);
    EXPECT_EQ(texts_of(config->push_proxies()), c.proxies);
    EXPECT_EQ(config->refresh(), c.refresh);
    // Loaded stays true even where the parse fails, because `before` already loaded it.
    EXPECT_TRUE(config->loaded());
    // Exactly one matching line per case, so a message written twice would fail too.
    EXPECT_EQ(count_lines_with(new_log_lines(), c.line), 1);
  }
}

TEST_F(FolderConfigTest, NotLoadedIsAskedEveryThirtySecondsLoadedEveryRefreshAndZeroNever) {
  // Atomic because the server's handler reads it while the test thread changes it.
  std::atomic<int> answer{0};
  httpsrv::Server server([&](const std::string&, int) {
    switch (answer.load()) {
      case 0: return httpsrv::answer("500 Internal Server Error", "", "");
      case 1: return json_answer("not json");
      case 2: return json_answer(R"({"trackers": [{"addr": "198.51.100.1"}], "refresh": 100})");
      default: return json_answer(R"({"refresh": 0})");
    }
  });
  ASSERT_NE(server.port, 0);
  std::shared_ptr<FolderKey> key = KeyFor(server);
  std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*key);
  FakeClock clock;
  // A configuration that was never asked does not count as missing.
  EXPECT_TRUE(FolderConfig::AllLoaded());

  ASSERT_TRUE(Refresh(config, *key));
  ASSERT_TRUE(Deliver());
  EXPECT_FALSE(config->loaded());
  // Asked and not answered: the warning of a missing server list.
  EXPECT_FALSE(FolderConfig::AllLoaded());
  clock.advance_seconds(29);
  // After a failed first fetch the retry comes 30 s later; at 29 s it is not yet due.
  EXPECT_FALSE(Refresh(config, *key));
  clock.advance_seconds(1);
  answer = 1;
  ASSERT_TRUE(Refresh(config, *key));
  ASSERT_TRUE(Deliver());
  EXPECT_FALSE(config->loaded());

  clock.advance_seconds(30);
  answer = 2;
  ASSERT_TRUE(Refresh(config, *key));
  ASSERT_TRUE(Deliver());
  EXPECT_TRUE(config->loaded());
  EXPECT_TRUE(FolderConfig::AllLoaded());
  EXPECT_EQ(config->refresh(), 100);

  // A failed fetch keeps a configuration that has servers loaded.
  clock.advance_seconds(100);
  answer = 0;
  ASSERT_TRUE(Refresh(config, *key));
  ASSERT_TRUE(Deliver());
  EXPECT_TRUE(config->loaded());
  EXPECT_EQ(texts_of(config->trackers()), std::vector<std::string>{"198.51.100.1:3000"});
  // After a failed fetch of a loaded configuration, the next try waits the full refresh of 100 s,
  // not the 30 s retry.
  clock.advance_seconds(99);
  EXPECT_FALSE(Refresh(config, *key));

  clock.advance_seconds(1);
  answer = 3;
  ASSERT_TRUE(Refresh(config, *key));
  ASSERT_TRUE(Deliver());
  EXPECT_EQ(config->refresh(), 0);
  // A refresh of 0 means the configuration is never fetched again, even 30 days later.
  clock.advance_seconds(86400 * 30);
  EXPECT_FALSE(Refresh(config, *key));
  // The fetches came at 0, 30, 60, 160 and 260 seconds, five in all.
  EXPECT_EQ(server.count(), 5u);
}

TEST_F(FolderConfigTest, HostsAKeyNamesOnTheLocalNetworkAreNotAskedUnlessAllowed) {
  httpsrv::Server server([](const std::string&, int) { return json_answer(R"({"refresh": 60})"); });
  ASSERT_NE(server.port, 0);
  const std::string port = std::to_string(server.port);
  // A name that resolves to loopback, as a hostile key could carry.
  dns_set_lookup([](const char* host, uint16_t port, bool, SockAddr* out, int max, int* count) -> int32_t {
    *count = 0;
    // Every other name, or a call with no room for results, returns 2 and no address.
    if (std::string(host) != "config.test" || max < 1) return 2;
    out[(*count)++] = SockAddr::from_ip4(0x7F000001, port);
    return 0;
  });
  // Clears the cache so no earlier real lookup is reused.
  dns_clear_cache();
  // The hosts cover loopback, a name that resolves to loopback, private ranges, link-local and the
  // unspecified address.
  const char* hosts[] = {"127.0.0.1", "config.test", "10.1.2.3", "192.168.7.7", "169.254.1.1", "172.16.0.1", "0.0.0.0"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    std::shared_ptr<FolderKey> key = key_at(std::string(host) + ":" + port);
    ASSERT_TRUE(key);
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*key);
    new_log_lines();
    // Refresh may refuse at once or start a fetch that refuses later; in either case one log line
    // is expected and nothing loads.
    if (Refresh(config, *key)) {
      ASSERT_TRUE(Deliver());
    }
    EXPECT_FALSE(config->loaded());
    EXPECT_EQ(count_lines_with(new_log_lines(), "is a local address; not fetched"), 1);
  }
  // The stub server was never reached for any of these hosts.
  EXPECT_EQ(server.count(), 0u);

  // The configuration allows them.
  g_settings.config_allow_local_hosts = true;
  for (const char* host : {"127.0.0.1", "config.test"}) {
    SCOPED_TRACE(host);
    std::shared_ptr<FolderKey> key = key_at(std::string(host) + ":" + port);
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*key);
    ASSERT_TRUE(Refresh(config, *key));
    ASSERT_TRUE(Deliver());
    EXPECT_TRUE(config->loaded());
  }
  EXPECT_EQ(server.count(), 2u);
  // Restores the real lookup and drops the stub's cached answers so later tests resolve normally.
  dns_set_lookup(nullptr);
  dns_clear_cache();

  // The configuration server the device is set to is the user's choice.
  g_settings.config_allow_local_hosts = false;
  // A loopback configuration server is fetched even though local hosts are disallowed, bringing
  // the count to 3.
  g_settings.config_server = ("127.0.0.1:" + port).c_str();
  std::shared_ptr<FolderKey> plain = key_at("");
  std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*plain);
  ASSERT_TRUE(Refresh(config, *plain));
  ASSERT_TRUE(Deliver());
  EXPECT_TRUE(config->loaded());
  EXPECT_EQ(server.count(), 3u);
}

TEST_F(FolderConfigTest, TheDefaultDomainFetchesNothingWithoutAServerOrWithTheFilesLists) {
  httpsrv::Server server([](const std::string&, int) { return json_answer(R"({"refresh": 60})"); });
  ASSERT_NE(server.port, 0);
  std::shared_ptr<FolderKey> plain = key_at("");
  std::shared_ptr<FolderConfig> config = FolderConfig::GetForDiscovery(*plain);
  EXPECT_FALSE(Refresh(config, *plain));
  // Asking twice writes the "No configuration server is set" line only once.
  EXPECT_FALSE(Refresh(config, *plain));
  EXPECT_EQ(count_lines_with(new_log_lines(), "No configuration server is set"), 1);
  // A domain with nothing to fetch does not hold AllLoaded back.
  EXPECT_TRUE(FolderConfig::AllLoaded());

  // Servers listed in the configuration file are never fetched, also when
  // a configuration server is set.
  g_settings.config_server = ("127.0.0.1:" + std::to_string(server.port)).c_str();
  // A default built from addresses takes over plain keys. The configuration object they get
  // changes, and it is never refreshed, even after a day.
  FolderConfig::SetDefault(FolderConfig::FromAddresses({SockAddr::parse("198.51.100.1")}, {}, {}));
  std::shared_ptr<FolderConfig> file = FolderConfig::GetForDiscovery(*plain);
  EXPECT_NE(file, config);
  EXPECT_FALSE(Refresh(file, *plain));
  FakeClock clock;
  clock.advance_seconds(86400);
  EXPECT_FALSE(Refresh(file, *plain));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(FolderConfigTest, TheCacheCarriesEveryReadableServerOverARestart) {
  std::shared_ptr<FolderConfig> hosted = FolderConfig::AddConfig(
      "config.example:8080", {"198.51.100.1:10", "[2001:db8::7]:11"}, {"[2001:db8::8]"}, {"203.0.113.5:12"});
  const char* document = R"({"refresh": 77})";
  // A document with only a refresh keeps the lists that AddConfig put in.
  ASSERT_TRUE(FolderConfig::ParseJson(*hosted, document, strlen(document)));
  // Held by `other`, so it is written even though it has no servers.
  std::shared_ptr<FolderConfig> other = FolderConfig::GetOrCreate("other.example");
  FolderConfig::GetOrCreate("gone.example");  // dies at once: not written
  SyncSerializer out;
  FolderConfig::SaveCache(out);
  ASSERT_FALSE(out.error());

  BencEntity list;
  ASSERT_NE(list.parse(out.data(), out.data() + out.length()), nullptr);
  ASSERT_TRUE(list.is_list());
  ASSERT_EQ(list.list_size(), 2);
  EXPECT_EQ(list.list_at(0)->get_string("host"), "config.example:8080");
  EXPECT_EQ(list.list_at(1)->get_string("host"), "other.example");

  // The first entry again with unreadable elements among the good ones, and
  // a duplicate after it.
  BencEntity* relays = list.list_at(0)->get_dict("config")->get_list("relays");
  relays->list_append_string("short", 5);
  relays->list_append_dict();
  // The duplicate has its trackers erased. If it replaced the first entry, the tracker expectation
  // below would fail.
  list.list_append(BencEntity(*list.list_at(0)));
  list.list_at(2)->get_dict("config")->erase("trackers");

  hosted.reset();
  other.reset();
  FolderConfig::ClearAll();
  FolderConfig::LoadCache(&list);
  // A null cache leaves what the previous call loaded in place.
  FolderConfig::LoadCache(nullptr);

  std::shared_ptr<FolderKey> key = key_at("config.example:8080");
  std::shared_ptr<FolderConfig> back = FolderConfig::GetForFolder(*key);
  // Both trackers come back, in the list's own order rather than the order AddConfig was given.
  // The unreadable relays are dropped, and "[2001:db8::8]" gets port 3000.
  EXPECT_EQ(texts_of(back->trackers()), (std::vector<std::string>{"[2001:db8::7]:11", "198.51.100.1:10"}));
  EXPECT_EQ(texts_of(back->relays()), std::vector<std::string>{"[2001:db8::8]:3000"});
  EXPECT_EQ(texts_of(back->push_proxies()), std::vector<std::string>{"203.0.113.5:12"});
  EXPECT_EQ(back->refresh(), 77);
  // Read back, not fetched: asked again after the short retry.
  EXPECT_FALSE(back->loaded());
  // A last request of 0 makes the cached configuration due at the first refresh.
  EXPECT_EQ(back->last_request(), 0);
  EXPECT_TRUE(FolderConfig::GetForFolder(*key_at("other.example"))->trackers().empty());

  // Cached configurations are pinned until a discovery takes them.
  back.reset();
  // Nothing holds it after back.reset(), yet it is still found with its cached refresh.
  EXPECT_EQ(FolderConfig::GetForFolder(*key)->refresh(), 77);
  std::shared_ptr<FolderConfig> held = FolderConfig::GetForDiscovery(*key);
  std::weak_ptr<FolderConfig> weak = held;
  held.reset();
  // Once a discovery has taken it, dropping that last holder frees it.
  EXPECT_TRUE(weak.expired());
}

TEST_F(FolderConfigTest, PinnedConfigurationsOutliveTheirFoldersAcrossANetworkChange) {
  std::shared_ptr<FolderKey> key = key_at("config.example");
  std::shared_ptr<FolderConfig> held = FolderConfig::GetForDiscovery(*key);
  const char* document = R"({"trackers": [{"addr": "198.51.100.1"}]})";
  ASSERT_TRUE(FolderConfig::ParseJson(*held, document, strlen(document)));
  // PinAll keeps every configuration alive with no holder, so a network change that drops the
  // discoveries does not lose loaded lists.
  FolderConfig::PinAll();
  std::weak_ptr<FolderConfig> weak = held;
  held.reset();
  ASSERT_FALSE(weak.expired());
  // The discovery made after the change finds the same configuration.
  std::shared_ptr<FolderConfig> again = FolderConfig::GetForDiscovery(*key);
  EXPECT_EQ(again, weak.lock());
  EXPECT_TRUE(again->loaded());
}

TEST_F(FolderConfigTest, APushProxyIsKnownByItsAddressWhateverThePort) {
  std::shared_ptr<FolderConfig> config =
      FolderConfig::AddConfig("config.example", {}, {}, {"198.51.100.3:5000", "[2001:db8::3]:6000"});
  struct Case {
    const char* address;
    bool proxy;
  };
  const Case cases[] = {
      {"198.51.100.3:5000", true}, {"198.51.100.3:1", true},      {"198.51.100.4:5000", false},
      {"[2001:db8::3]:1", true},   {"[2001:db8::4]:6000", false}, {"[::ffff:198.51.100.3]:9", true},
  };
  // Only the address is compared, never the port. An IPv4-mapped IPv6 address matches the IPv4
  // proxy.
  for (const Case& c : cases) EXPECT_EQ(config->IsPushProxy(SockAddr::parse(c.address)), c.proxy) << c.address;
}

TEST_F(FolderConfigTest, ADiscoveryIsGivenItsFoldersServers) {
  // The default has two trackers, one of them without a port and so at 3000, plus one relay.
  FolderConfig::SetDefault(
      FolderConfig::FromAddresses({SockAddr::parse("198.51.100.1"), SockAddr::parse("198.51.100.2:4000")},
                                  {SockAddr::parse("198.51.100.9:5000")}, {}));
  std::shared_ptr<FolderKey> plain = key_at("");
  std::shared_ptr<FolderKey> other = key_at("");
  std::shared_ptr<FolderKey> hosted = key_at("config.example:8080");
  ASSERT_TRUE(plain && other && hosted);
  // Plain keys share the default configuration; a key naming a host gets its own.
  EXPECT_EQ(FolderConfig::GetForFolder(*plain), FolderConfig::GetForFolder(*other));
  EXPECT_NE(FolderConfig::GetForFolder(*hosted), FolderConfig::GetForFolder(*plain));

  // Asked, not announcing.
  DiscoverySettings quiet;
  quiet.use_tracker = false;
  // No callback object is given; the discovery is only asked for its configuration's choices.
  SyncDiscovery discovery(plain, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &quiet);
  const std::string tracker = text_of(discovery.config().ChooseTracker());
  EXPECT_TRUE(tracker == "198.51.100.1:3000" || tracker == "198.51.100.2:4000") << tracker;
  // Every folder of a device with this key picks the same tracker.
  EXPECT_EQ(text_of(FolderConfig::GetForFolder(*plain)->GetTracker(*plain)), tracker);
  uint8_t remote[20] = {0x30, 2};
  // With a single relay in the list, that relay is chosen for this pair of peers.
  EXPECT_EQ(text_of(discovery.config().ChooseRelay(PeerID::Own(), PeerID(remote))), "198.51.100.9:5000");

  // A named server's domain is empty until its document comes.
  SyncDiscovery elsewhere(hosted, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &quiet);
  // The hosted configuration was never fetched, so both choices come back as the any-address.
  EXPECT_EQ(elsewhere.config().ChooseTracker(), SockAddr::any());
  EXPECT_EQ(elsewhere.config().ChooseRelay(PeerID::Own(), PeerID(remote)), SockAddr::any());
}

}  // namespace
