// The update check cycle: automatic checks turn into an information check a
// second later, a check the user asks for goes at once and forced (once),
// a newer version is announced on the next tick, nothing else is; and the
// same against a loopback feed with the real check, where the address a
// reply names is never fetched.
#include "startup/UpdateCycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "runtime/NetworkLock.h"
#include "startup/crashnupdate.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace {

constexpr int64_t kOwn = 33751047;

// A cycle whose checks are recorded and answered by the test.
struct Recorder {
  std::vector<bool> starts;  // forced flag of each start
  bool start_result = true;
  std::vector<std::pair<int64_t, std::string>> announced;
  UpdateCycle cycle{
      {[this](bool forced) {
         starts.push_back(forced);
         return start_result;
       },
       [this](int64_t version, const qstring& message) { announced.emplace_back(version, message.c_str()); }},
      kOwn};
};

TEST(UpdateCycle, AutomaticChecksWaitASecondAndAreNeverForced) {
  Recorder r;
  r.cycle.Setup(false, 100);
  r.cycle.Tick(200);
  EXPECT_TRUE(r.starts.empty());

  r.cycle.Setup(true, 100);
  EXPECT_TRUE(r.starts.empty());
  EXPECT_TRUE(r.cycle.checking_info());
  r.cycle.Tick(100);
  EXPECT_TRUE(r.starts.empty());
  r.cycle.Tick(101);
  EXPECT_EQ(r.starts, std::vector<bool>{false});
  r.cycle.Tick(105);
  EXPECT_EQ(r.starts.size(), 1u);  // one information check per cycle
}

TEST(UpdateCycle, OutcomesOfACheck) {
  struct Case {
    const char* name;
    bool replied;
    int64_t newest;
    bool announced;
  };
  const Case cases[] = {
      {"a newer version", true, kOwn + 1, true},
      {"this version", true, kOwn, false},
      {"an older version", true, kOwn - 5, false},
      {"no reply", false, kOwn + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.cycle.Setup(true, 10);
    r.cycle.Tick(11);
    ASSERT_EQ(r.starts.size(), 1u);
    r.cycle.OnCheckDone(c.replied, c.newest, "the message");
    EXPECT_FALSE(r.cycle.checking_info());
    EXPECT_TRUE(r.announced.empty());  // only on the tick
    r.cycle.Tick(12);
    r.cycle.Tick(13);
    if (c.announced) {
      ASSERT_EQ(r.announced.size(), 1u);
      EXPECT_EQ(r.announced[0].first, c.newest);
      EXPECT_EQ(r.announced[0].second, "the message");
    } else {
      EXPECT_TRUE(r.announced.empty());
    }
  }
}

TEST(UpdateCycle, AnAskedCheckGoesAtOnceAndForcedOnce) {
  Recorder r;
  EXPECT_TRUE(r.cycle.CheckNow());
  EXPECT_EQ(r.starts, std::vector<bool>{true});
  EXPECT_FALSE(r.cycle.forced());
  // With automatic checks off the user still gets a check; the next
  // automatic check is not forced.
  r.cycle.Setup(false, 50);
  r.cycle.OnCheckDone(true, kOwn + 2, "");
  r.cycle.Tick(50);
  ASSERT_EQ(r.announced.size(), 1u);
  r.cycle.Setup(true, 60);
  r.cycle.Tick(61);
  EXPECT_EQ(r.starts, (std::vector<bool>{true, false}));

  // An asked check while an information check is pending goes at once.
  Recorder p;
  p.cycle.Setup(true, 10);
  EXPECT_TRUE(p.cycle.CheckNow());
  EXPECT_EQ(p.starts, std::vector<bool>{true});
}

TEST(UpdateCycle, AStartThatFailsLeavesNoCheckPending) {
  Recorder r;
  r.start_result = false;
  EXPECT_FALSE(r.cycle.CheckNow());
  EXPECT_FALSE(r.cycle.checking_info());
  r.cycle.Setup(true, 10);
  r.cycle.Tick(11);
  EXPECT_FALSE(r.cycle.checking_info());
  // The next automatic check starts a new cycle.
  r.start_result = true;
  r.cycle.Setup(true, 20);
  r.cycle.Tick(21);
  EXPECT_EQ(r.starts, (std::vector<bool>{true, false, false}));
}

std::string feed_reply(int64_t version, const std::string& url) {
  BencEntity d;
  d.init_dict();
  d.set_int64("u.ver", version);
  d.set_string("u.msg", "Version news");
  d.set_string("u.url", url.c_str());
  size_t n = 0;
  char* b = d.serialize(&n);
  std::string out(b, n);
  free(b);
  return out;
}

TEST(UpdateCycle, AgainstALoopbackFeedNothingIsDownloaded) {
  int64_t feed_version = kOwn + 256;
  int port = 0;
  httpsrv::Server feed([&](const std::string&, int) {
    return httpsrv::answer("200 OK", "",
                           feed_reply(feed_version, "http://127.0.0.1:" + std::to_string(port) + "/sync.deb"));
  });
  port = feed.port;
  DebugOptions::create();
  DebugOptions* o = DebugOptions::get();
  const uint32_t mask = o->log_mask();
  o->apply(("{\"update_server\": \"http://127.0.0.1:" + std::to_string(port) + "\"}").c_str());

  UpdateInfo info;
  std::vector<std::pair<int64_t, std::string>> announced;
  int done = 0;
  std::shared_ptr<UpdateCheck> check;
  UpdateCycle* cycle_ptr = nullptr;
  UpdateCycle cycle(
      {[&](bool forced) {
         NetworkLock lock;
         check = UpdateCheck::Create(&info, [&](bool replied) {
           cycle_ptr->OnCheckDone(replied, UpdateInfo::GetVersion(info), UpdateInfo::GetMessage(info));
           done++;
         });
         return check->Start(forced);
       },
       [&](int64_t version, const qstring& message) { announced.emplace_back(version, message.c_str()); }},
      kOwn);
  cycle_ptr = &cycle;

  struct Step {
    const char* name;
    bool forced;
    int64_t version;
    bool announced;
  };
  const Step steps[] = {
      {"automatic, found", false, kOwn + 256, true},
      {"automatic, not found", false, kOwn, false},
      {"forced, found", true, kOwn + 1, true},
      {"forced, not found", true, kOwn - 1, false},
  };
  int64_t now = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    feed_version = s.version;
    const size_t before = announced.size();
    const int done_before = done;
    if (s.forced) {
      ASSERT_TRUE(cycle.CheckNow());
    } else {
      cycle.Setup(true, now);
      cycle.Tick(++now);
    }
    ASSERT_TRUE(nettest::run_until([&] { return done == done_before + 1; }));
    cycle.Tick(++now);
    EXPECT_EQ(announced.size(), before + (s.announced ? 1 : 0));
    if (s.announced) {
      EXPECT_EQ(announced.back().first, s.version);
      EXPECT_EQ(announced.back().second, "Version news");
    }
    const std::string request = feed.requests().back();
    const std::string expected = std::string("GET /cfu.php?") + (s.forced ? "forced=1&" : "") + "b=sync&lang=";
    EXPECT_EQ(request.find(expected), 0u) << request;
    EXPECT_NE(request.find("&pl=linux&sysver="), std::string::npos) << request;
    EXPECT_NE(request.find("&v=33751047 "), std::string::npos) << request;
  }
  // One request per check; the package a reply names is never asked for.
  nettest::run_turns(20);
  EXPECT_EQ(feed.count(), 4u);
  for (const std::string& r : feed.requests()) EXPECT_EQ(r.find("sync.deb"), std::string::npos);
  o->apply("{}");
  o->set_log_mask(mask);
}

}  // namespace
