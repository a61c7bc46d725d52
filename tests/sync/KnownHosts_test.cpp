// Known hosts: the texts each reader takes, the saved form, the list
// operations, the once-a-minute lookup with time moved by a fake clock,
// answers arriving for a list that shrank, and the hosts of the
// configuration file reaching a folder's list.
#include "sync/KnownHosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "sync/FolderSetup.h"

namespace {

// Records lookups; answers them when the test says.
class FakeResolver : public KnownHostsResolver {
 public:
  FakeResolver() { SetKnownHostsResolver(this); }
  ~FakeResolver() override { SetKnownHostsResolver(nullptr); }
  void Resolve(KnownHosts* owner, int32_t index, const char* host, int32_t port) override {
    lookups.push_back({owner, index, string_fmt("%s:%d", host, port).c_str()});
  }
  void CancelRequests(KnownHosts* owner) override { cancelled.push_back(owner); }

  struct Lookup {
    KnownHosts* owner;
    int32_t index;
    std::string text;
  };
  std::vector<Lookup> lookups;
  std::vector<KnownHosts*> cancelled;
};

class Endpoints : public KnownHostsSink {
 public:
  void AddEndpoint(const SockAddr& a) override { seen.push_back(string_fmt("%A", a).c_str()); }
  std::vector<std::string> seen;
};

SockAddr addr(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

}  // namespace

// Every reader takes the same hosts: the user's or the configuration's
// "host:port" text, the default list, and a folder's saved list (its host
// as stored, before the last colon here). What it takes prints and reads
// back to the same host and port.
TEST(KnownHosts, EveryReaderTakesOnlyHostsThatReadBack) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"[::1]:3000", "::1", 3000},
      {"host.example:1", "host.example", 1},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"fe80::1:22", "fe80::1", 22},
      {"[[]]:3000", nullptr, 0},
      {"[[::1]]:3000", nullptr, 0},
      {"[]:3000", nullptr, 0},
      {":3000", nullptr, 0},
      {"[a]b:1", nullptr, 0},
      {"a[b]:1", nullptr, 0},
      {"[x:5", nullptr, 0},
      {"x]:5", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qstring host;
    uint16_t port = 0;
    ASSERT_EQ(SplitKnownHost(c.text, &host, &port), c.host != nullptr);
    const auto defaults = ParseDefaultKnownHosts(c.text);
    BencEntity folder;
    folder.init_dict();
    BencEntity list;
    list.init_list();
    BencEntity* saved = list.list_append_dict();
    const std::string text = c.text;
    const std::string stored = text.substr(0, text.rfind(':'));
    saved->set_string("host", stored.c_str());
    saved->set_int("port", c.port ? c.port : 9);
    folder.insert("known_hosts", list);
    const KnownHosts::Saved read = KnownHosts::ReadSaved(folder);
    if (!c.host) {
      EXPECT_TRUE(defaults.empty());
      EXPECT_TRUE(read.hosts.empty());
      continue;
    }
    EXPECT_STREQ(host.c_str(), c.host);
    EXPECT_EQ(port, c.port);
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_STREQ(defaults[0].first.c_str(), c.host);
    EXPECT_EQ(defaults[0].second, c.port);
    ASSERT_EQ(read.hosts.size(), 1u);
    EXPECT_STREQ(read.hosts[0].first.c_str(), c.host);

    KnownHosts printed;
    printed.AddHost(host.c_str(), port);
    qstring again;
    uint16_t again_port = 0;
    ASSERT_TRUE(SplitKnownHost(printed.GetHostStrings()[0].c_str(), &again, &again_port));
    EXPECT_EQ(again, host);
    EXPECT_EQ(again_port, port);
  }
}

TEST(KnownHosts, SavedFormRoundTripsAndSkipsOtherElements) {
  KnownHosts hosts;
  hosts.SetEnabled(true);
  hosts.AddHost("example.org", 3000);
  hosts.AddHost("10.0.0.1", 0);  // port 0 stays 0
  SyncSerializer out;
  out.WriteRaw("d");
  hosts.Save(out);
  out.WriteRaw("e");
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(out.length())),
            "d15:use_known_hostsi1e11:known_hostsld4:host11:example.org4:porti3000eed4:host8:10.0.0.1"
            "4:porti0eeee");

  BencEntity folder;
  ASSERT_NE(folder.parse(out.data(), out.data() + out.length()), nullptr);
  // Elements that are not dictionaries are skipped; a missing port is 0.
  folder.find("known_hosts")->list_append_string("stray");
  folder.find("known_hosts")->list_append_dict()->set_string("host", "no-port");
  KnownHosts back;
  back.Load(folder);
  EXPECT_TRUE(back.IsEnabled());
  std::vector<qstring> texts = back.GetHostStrings();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_STREQ(texts[0].c_str(), "example.org:3000");
  EXPECT_STREQ(texts[1].c_str(), "10.0.0.1:0");
  EXPECT_STREQ(texts[2].c_str(), "no-port:0");

  BencodedDict empty;
  back.Load(empty);
  EXPECT_FALSE(back.IsEnabled());
  EXPECT_EQ(back.Count(), 0);
}

TEST(KnownHosts, ListOperations) {
  KnownHosts hosts;
  hosts.AddHost("a", 1);
  hosts.AddHost("b", 2);
  hosts.AddHost("a", 1);  // no duplicate check: callers ask first
  EXPECT_EQ(hosts.Count(), 3);
  EXPECT_TRUE(hosts.Contains("b", 2));
  EXPECT_FALSE(hosts.Contains("b", 3));
  EXPECT_FALSE(hosts.Contains("B", 2));  // byte for byte
  EXPECT_EQ(hosts.IndexOf("b", 2), 1);
  EXPECT_EQ(hosts.IndexOf("c", 2), -1);
  EXPECT_FALSE(hosts.RemoveHost(3));
  EXPECT_FALSE(hosts.RemoveHost(-1));
  EXPECT_EQ(hosts.Count(), 3);
  EXPECT_TRUE(hosts.RemoveHost(0));
  EXPECT_EQ(hosts.IndexOf("b", 2), 0);
  hosts.Clear();
  EXPECT_EQ(hosts.Count(), 0);
}

TEST(KnownHosts, HostsAreLookedUpAgainOnlyAfterAMinute) {
  FakeClock clock;
  FakeResolver resolver;
  Endpoints sink;
  KnownHosts hosts;
  hosts.AddHost("peer.example", 3000);
  hosts.AddHost("2001:db8::1", 4000);

  // Switched off: neither looked up nor handed on.
  hosts.Tick(sink);
  EXPECT_TRUE(resolver.lookups.empty());

  hosts.SetEnabled(true);
  hosts.Tick(sink);
  ASSERT_EQ(resolver.lookups.size(), 2u);
  EXPECT_EQ(resolver.lookups[0].text, "peer.example:3000");
  EXPECT_EQ(resolver.lookups[1].index, 1);
  EXPECT_TRUE(sink.seen.empty());  // no answer yet

  hosts.OnResolved(0, addr("10.1.2.3:3000"));
  for (int second = 1; second <= 60; second++) {
    clock.advance_seconds(1);
    hosts.Tick(sink);
  }
  // Sixty upkeeps hand the answer on each time, and look nothing up again.
  EXPECT_EQ(resolver.lookups.size(), 2u);
  EXPECT_EQ(sink.seen.size(), 60u);
  EXPECT_EQ(sink.seen.back(), "10.1.2.3:3000");

  clock.advance_seconds(1);  // 61 s after the first lookup
  hosts.Tick(sink);
  ASSERT_EQ(resolver.lookups.size(), 4u);

  // A failed lookup keeps the previous answer; a new one replaces it.
  hosts.OnResolved(0, SockAddr::any());
  EXPECT_EQ(hosts.GetHost(0).address, addr("10.1.2.3:3000"));
  hosts.OnResolved(0, addr("10.1.2.4:3000"));
  EXPECT_EQ(hosts.GetHost(0).address, addr("10.1.2.4:3000"));

  // A newly added host is looked up at the next upkeep.
  hosts.AddHost("late.example", 1);
  hosts.Tick(sink);
  ASSERT_EQ(resolver.lookups.size(), 5u);
  EXPECT_EQ(resolver.lookups[4].text, "late.example:1");

  // An answer for a host that is gone is reported and changes nothing.
  hosts.Clear();
  uint64_t asserts = assert_failed_count();
  hosts.OnResolved(2, addr("10.9.9.9:1"));
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_EQ(hosts.Count(), 0);
}

TEST(KnownHosts, WithoutAResolverNumericHostsAreReadDirectly) {
  FakeClock clock;
  Endpoints sink;
  {
    KnownHosts hosts;
    hosts.SetEnabled(true);
    hosts.AddHost("2001:db8::1", 3000);
    hosts.AddHost("10.0.0.2", 4000);
    hosts.AddHost("name.example", 5000);
    hosts.Tick(sink);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"[2001:db8::1]:3000", "10.0.0.2:4000"}));
  }
  // A list that goes away cancels what the resolver still has for it.
  FakeResolver resolver;
  KnownHosts* hosts = new KnownHosts;
  delete hosts;
  ASSERT_EQ(resolver.cancelled.size(), 1u);
  EXPECT_EQ(resolver.cancelled[0], hosts);
}
