// The name resolver with a lookup function written here in place of the
// system's: the cache, cancelling, the address cap, failed marks, expiry,
// and connecting by name (on to the next address when one refuses).
#include "net/DnsResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "tests/net/net_support.h"

using nettest::Collect;
using nettest::ConfigScope;
using nettest::Echo;
using nettest::Listener;
using nettest::run_until;

namespace {

// Counts every call of fake_lookup, whether from the resolver's thread or not, so that a test can
// tell an answer from the cache from a fresh lookup; SetUp sets it back to zero.
std::atomic<int> g_lookups{0};
// Each lookup sets this to 1 or 0 from its ipv4_only argument; it stays at -1 until the first
// lookup. The IPv6 test reads it to see what the resolver asked for.
std::atomic<int> g_ipv4_only{-1};  // what the last lookup was told
// Guards g_lookups_of, which fake_lookup updates on the resolver's thread while a test may read it
// on its own.
std::mutex g_lookups_mutex;
std::map<std::string, int> g_lookups_of;
// A manual-reset event, created once and reset by SetUp. TearDown sets it so that a lookup still
// waiting is let go, and each wait gives up after 5000 ms anyway.
Event* g_gate = nullptr;  // a lookup of "slow.test" waits for it
uint16_t g_echo_port = 0;

int32_t fake_lookup(const char* host, uint16_t port, bool ipv4_only, SockAddr* out, int max, int* count) {
  g_ipv4_only = ipv4_only ? 1 : 0;
  {
    std::lock_guard<std::mutex> lock(g_lookups_mutex);
    g_lookups_of[host]++;
  }
  g_lookups++;
  std::string h = host;
  *count = 0;
  // Holds the resolver's thread inside this lookup, so requests made meanwhile queue behind it;
  // the cancel test depends on that.
  if (h == "slow.test") WaitForEvent(g_gate, 5000);
  if (h == "many.test") {
    // Twelve addresses are offered, but the loop stops at max. The cap test expects the resolver
    // to keep only the first eight of them.
    for (int i = 0; i < 12 && *count < max; i++) out[(*count)++] = SockAddr::from_ip4(0x0A000001 + i, port);
    return 0;
  }
  if (h == "echo.test") {
    out[(*count)++] = SockAddr::from_ip4(0x7F000001, g_echo_port);
    return 0;
  }
  if (h == "two.test") {
    // Nothing listens on ::1 (picked first, as IPv6 is); the echo server
    // listens on 127.0.0.1.
    bool numeric = false;
    out[(*count)++] = SockAddr::parse("::1", &numeric);
    // The parsed address carries no port, so the echo server's port is set on it by hand.
    out[0].port = g_echo_port;
    out[(*count)++] = SockAddr::from_ip4(0x7F000001, g_echo_port);
    return 0;
  }
  // A nonzero return is a failed lookup; ConnectingByName expects it to end as
  // kErrNameNotResolved.
  if (h == "nowhere.test") return 3;
  out[(*count)++] = SockAddr::from_ip4(0x0A000063, port);
  return 0;
}

// Names of 10.0.0.99 and ::1; anything else has none.
int32_t fake_reverse(const SockAddr& address, char* name, size_t size) {
  // The comparison uses port 0, which is the port the reverse test gives its addresses.
  if (address == SockAddr::from_ip4(0x0A000063, 0)) {
    snprintf(name, size, "files.test");
    return 0;
  }
  bool numeric = false;
  if (address == SockAddr::parse("::1", &numeric)) {
    snprintf(name, size, "six.test");
    return 0;
  }
  // The error code the reverse test expects for an address that has no name.
  return 2;
}

// Holds what record was given. called stays false until the callback runs, so a test can tell an
// answer given during the call from one that came later through the thread.
struct Answer {
  bool called = false;
  int32_t error = -1;
  std::string name;
  SockAddr address;
};

// The resolver's callback. owner is the Answer passed along with the request; a null name is
// stored as an empty string.
void record(void* owner, uint64_t, int32_t error, const char* name, const SockAddr& address, uint32_t) {
  auto* a = static_cast<Answer*>(owner);
  a->called = true;
  a->error = error;
  a->name = name ? name : "";
  a->address = address;
}

class DnsTest : public ::testing::Test {
 protected:
  // Installs both fakes and clears the cache before each test, so counts start at zero and no
  // answer from an earlier test is reused.
  void SetUp() override {
    dns_set_lookup(fake_lookup);
    dns_set_reverse_lookup(fake_reverse);
    dns_clear_cache();
    g_lookups = 0;
    std::lock_guard<std::mutex> lock(g_lookups_mutex);
    g_lookups_of.clear();
    // The event outlives the tests; it is created only on first use and then reused.
    if (!g_gate) g_gate = CreateEvent(true, false);
    ResetEvent(g_gate);
  }
  void TearDown() override {
    // Set first so a lookup still blocked on the gate can finish; after that the hooks go back to
    // their defaults, nullptr and -1.
    SetEvent(g_gate);
    dns_set_lookup(nullptr);
    dns_set_reverse_lookup(nullptr);
    dns_set_ipv6_installed(-1);
    dns_clear_cache();
  }
};

}  // namespace

TEST_F(DnsTest, ASecondLookupWithinTheHourIsAnsweredAtOnce) {
  Answer first, second;
  dns_resolve_async("files.test", 80, 0, &first, 0, record);
  // The first answer comes through the resolver's thread, so the loop has to run until the
  // callback has been made.
  ASSERT_TRUE(run_until([&] { return first.called; }));
  EXPECT_EQ(first.error, 0);
  EXPECT_EQ(first.address, SockAddr::from_ip4(0x0A000063, 80));

  dns_resolve_async("files.test", 80, 0, &second, 0, record);
  // The cached answer is delivered inside dns_resolve_async itself, so no loop turn is needed.
  EXPECT_TRUE(second.called);  // before the call returned, from the cache
  EXPECT_EQ(second.address, first.address);
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(DnsTest, WithoutCachingTheNextLookupAsksAgain) {
  Answer a, b;
  dns_resolve_async("files.test", 80, kDnsNoCache, &a, 0, record);
  ASSERT_TRUE(run_until([&] { return a.called; }));
  dns_resolve_async("files.test", 80, 0, &b, 0, record);
  // With kDnsNoCache the first answer was not kept, so this request has to wait for the thread.
  EXPECT_FALSE(b.called);
  ASSERT_TRUE(run_until([&] { return b.called; }));
  EXPECT_EQ(g_lookups.load(), 2);
}

TEST_F(DnsTest, ACancelledLookupIsNeverMadeNorReported) {
  Answer slow, cancelled;
  dns_resolve_async("slow.test", 80, 0, &slow, 0, record);
  // Waits until the thread is inside the slow lookup, so that cancel.test is still queued when it
  // gets cancelled.
  ASSERT_TRUE(run_until([&] { return g_lookups.load() == 1; }));  // the thread is busy
  dns_resolve_async("cancel.test", 80, 0, &cancelled, 0, record);
  dns_cancel_requests(&cancelled);
  SetEvent(g_gate);
  ASSERT_TRUE(run_until([&] { return slow.called; }));
  Answer later;
  // Queued after the cancelled request. Once it has been answered, the thread is past the point
  // where cancel.test would have run, so the checks below are final.
  dns_resolve_async("later.test", 80, kDnsAppend, &later, 0, record);
  ASSERT_TRUE(run_until([&] { return later.called; }));
  EXPECT_FALSE(cancelled.called);
  std::lock_guard<std::mutex> lock(g_lookups_mutex);
  EXPECT_EQ(g_lookups_of.count("cancel.test"), 0u);
}

TEST_F(DnsTest, EntriesKeepEightAddressesAndFailedMarksClearWhenAllFailed) {
  Answer a;
  dns_resolve_async("many.test", 80, 0, &a, 0, record);
  ASSERT_TRUE(run_until([&] { return a.called; }));
  // Only the first 8 were kept: each pick is one of 10.0.0.1 .. 10.0.0.8.
  for (int i = 0; i < 40; i++) {
    Answer b;
    dns_resolve_async("many.test", 80, 0, &b, 0, record);
    // Every repeat is answered from the cache during the call.
    ASSERT_TRUE(b.called);
    EXPECT_GE(b.address.get_ip4(), 0x0A000001u);
    EXPECT_LE(b.address.get_ip4(), 0x0A000008u);
  }
  for (int i = 0; i < 7; i++) dns_mark_address(SockAddr::from_ip4(0x0A000001 + i, 80), false);
  SockAddr good;
  ASSERT_TRUE(dns_first_good_address("many.test", &good));
  EXPECT_EQ(good, SockAddr::from_ip4(0x0A000008, 80));
  dns_mark_address(good, false);
  // With all eight marked as failed, no good address is left.
  EXPECT_FALSE(dns_first_good_address("many.test", &good));
  Answer c;
  dns_resolve_async("many.test", 80, 0, &c, 0, record);
  // Still answered from the cache during the call, even though every address had been marked as
  // failed.
  EXPECT_TRUE(c.called);
  EXPECT_EQ(c.error, 0);  // every mark was cleared and one was picked
}

TEST_F(DnsTest, AnEntryOlderThanAnHourIsDropped) {
  // Fake time from before the lookup, so that the entry's birth is known.
  FakeClock clock;
  Answer a;
  dns_resolve_async("files.test", 80, 0, &a, 0, record);
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  // Bounded by turns, not by time (the fake clock stands still).
  for (int i = 0; i < 5000 && !a.called; i++) network_loop_turn(&loop, 1);
  ASSERT_TRUE(a.called);
  SockAddr out;
  // At exactly 3600 seconds the entry still counts; one second later it is gone. So an entry lasts
  // through the full hour.
  clock.advance_seconds(3600);
  EXPECT_TRUE(dns_first_good_address("files.test", &out));
  clock.advance_seconds(1);
  EXPECT_FALSE(dns_first_good_address("files.test", &out));
}

TEST_F(DnsTest, ConnectingByName) {
  // An echo server on loopback. The fake lookup hands out its port for echo.test and two.test.
  Listener listener([] { return new Echo; });
  ASSERT_TRUE(listener.open());
  g_echo_port = listener.address().port;
  struct Case {
    const char* name;
    const char* host;
    bool no_local_dns;
    int32_t error;  // 0: connects
  };
  const Case cases[] = {
      {"a name that resolves", "echo.test", false, 0},
      {"a name whose first address refuses", "two.test", false, 0},
      {"a name that does not", "nowhere.test", false, kErrNameNotResolved},
      {"names must go through the proxy", "echo.test", true, kErrConnAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applies for this case only. The last case turns on no_local_dns with a SOCKS5 proxy and
    // leaves the proxy host unset, and it expects the connection to abort instead of resolving the
    // name here.
    ConfigScope config([&](NetworkConfig& n) {
      n.no_local_dns = c.no_local_dns;
      n.proxy_type = c.no_local_dns ? kProxySocks5 : kProxyNone;
    });
    // Owned by the test and deleted under the lock at the end of each case.
    auto* s = new Collect;
    {
      NetworkLock lock;
      s->connect_host(c.host, g_echo_port);
      // Written only when a connection is expected; the echo then makes got equal "hi".
      if (!c.error) s->write("hi", 2);
    }
    // Stops on either the echo or any error; the check after it tells which one happened.
    ASSERT_TRUE(run_until([&] { return s->got == "hi" || s->error(); }));
    NetworkLock lock;
    EXPECT_EQ(s->error(), c.error);
    delete s;
  }
}

TEST_F(DnsTest, ReverseLookupsGiveTheNameAndAreNeverCachedAsForwardAnswers) {
  bool numeric = false;
  const struct {
    const char* name;
    SockAddr address;
    int32_t error;
    const char* found;
  } cases[] = {
      {"IPv4 with a name", SockAddr::from_ip4(0x0A000063, 0), 0, "files.test"},
      {"IPv6 with a name", SockAddr::parse("::1", &numeric), 0, "six.test"},
      {"an address without a name", SockAddr::from_ip4(0x0A000064, 0), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    dns_resolve_reverse(c.address, 0, &a, 0, record);
    EXPECT_FALSE(a.called);  // always through the thread
    ASSERT_TRUE(run_until([&] { return a.called; }));
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.name, c.found);
    EXPECT_EQ(a.address, c.address);
  }
  // A name found backwards is no forward answer: the next forward lookup
  // of it still asks.
  Answer forward;
  dns_resolve_async("files.test", 80, 0, &forward, 0, record);
  EXPECT_FALSE(forward.called);
  ASSERT_TRUE(run_until([&] { return forward.called; }));
  // Only forward lookups reach fake_lookup, since reverse ones go to fake_reverse. A count of one
  // therefore means the forward request asked once, with nothing taken from the reverse answers.
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(DnsTest, LookupsAskForIpv6OnlyWhenInstalledAndNotRefused) {
  const struct {
    int installed;
    uint32_t flags;
    int ipv4_only;
  } cases[] = {{1, 0, 0}, {1, kDnsIpv4Only, 1}, {0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.installed << " " << c.flags);
    dns_set_ipv6_installed(c.installed);
    Answer a;
    // kDnsNoCache makes every row reach the fake lookup, instead of being answered from the entry
    // the row before left behind.
    dns_resolve_async("files.test", 80, c.flags | kDnsNoCache, &a, 0, record);
    ASSERT_TRUE(run_until([&] { return a.called; }));
    EXPECT_EQ(g_ipv4_only.load(), c.ipv4_only);
  }
}

// Ports above 65535, signs, spaces, trailing text, an empty host or port, a missing colon and an
// IPv6 literal without a colon after its bracket all fail.
TEST(DnsParseHostPort, Table) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"example.test:8080", true, "example.test", 8080},
      {"a:1", true, "a", 1},
      {"10.0.0.1:0", true, "10.0.0.1", 0},
      {"[::1]:443", true, "::1", 443},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:99999999999", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:80x", false, "", 0},
      {"host: 80", false, "", 0},
      {"host:", false, "", 0},
      {":80", false, "", 0},
      {"host", false, "", 0},
      {"[::1]443", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Sentinel values: a failed parse must leave both outputs as they were.
    qstring host = "untouched";
    uint16_t port = 7;
    ASSERT_EQ(dns_parse_host_port(c.text, &host, &port), c.ok);
    EXPECT_EQ(host, c.ok ? c.host : "untouched");
    EXPECT_EQ(port, c.ok ? c.port : 7);
    // Nothing is queued for a text that does not parse.
    if (!c.ok) {
      // Gets a null owner and the record callback; with text that does not parse, nothing is
      // queued, so nothing is ever called back.
      EXPECT_FALSE(dns_resolve_host_port(c.text, nullptr, record, 0));
    }
  }
}
