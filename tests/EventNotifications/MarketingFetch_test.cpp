// The fetch of messages from the message service on a simulated device with
// its master folder, the clock moved by the test and the service a loopback
// server: when a fetch is due, how answer bodies (with and without the
// leading line, an object or a bare list) become shared notifications, and
// that a body that does not decode changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "EventNotifications/MarketingEventNotification.h"
#include "EventNotifications/MarketingNotificationController.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "identity/SyncMasterFolder.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "reports/Stat.h"
#include "runtime/SettingsRecords.h"
#include "tests/EventNotifications/notifications_support.h"
#include "tests/net/http_test_server.h"

namespace {

constexpr int64_t kDay = 86400;

std::string b64(const std::string& text) {
  char* e = base64_encode(text.data(), text.size(), nullptr, false, false);
  std::string out = e ? e : "";
  free(e);
  return out;
}

std::string message(int64_t id, int64_t now, const char* text = "Hello") {
  return "{\"id\": " + std::to_string(id) + ", \"start\": " + std::to_string(now - 10) +
         ", \"exp\": " + std::to_string(now + 10 * kDay) + R"(, "notification": [{"language": "en", "text": ")" + text +
         "\"}]}";
}

// Turns the network loop until `done`, at most a few seconds of real time:
// the fixture's clock stands still, so turns are counted instead.
bool turn_until(const std::function<bool()>& done) {
  network_init();
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  for (int i = 0; i < 8000; i++) {
    if (done()) return true;
    network_loop_turn(&loop, 1);
    usleep(500);
  }
  return done();
}

struct Fixture {
  Fixture() : device(1, SyncSecret::GenerateMaster()) {
    device.Start();
    g_settings.gui_run = true;
    network_init();
    DebugOptions::create();
    set_server("http://127.0.0.1:" + std::to_string(server.port));
    keeper = std::make_unique<EventNotificationsController>(std::make_unique<notif_test::DeviceHost>(device));
    keeper->LoadState(nullptr);
  }
  ~Fixture() {
    keeper.reset();
    set_server("");
    g_settings.gui_run = false;
  }
  static void set_server(const std::string& base) {
    DebugOptions::get()->apply(("{\"update_server\": \"" + base + "\"}").c_str());
  }
  MarketingNotificationController& fetch() { return keeper->marketing(); }
  // The message ids the master folder holds.
  std::vector<uint64_t> messages() const {
    std::vector<uint64_t> ids;
    for (const auto& n : device.master->GetNotifications())
      if (auto m = std::dynamic_pointer_cast<MarketingEventNotification>(n)) ids.push_back(m->GetMessageId());
    return ids;
  }

  FakeClock clock;
  httpsrv::Server server{[this](const std::string&, int) { return answer; }};
  std::string answer = httpsrv::answer("200 OK", "", "");
  md_test::Device device;
  std::unique_ptr<EventNotificationsController> keeper;
};

// Each condition alone keeps the fetch from being due.
TEST(MarketingFetch, DueRule) {
  Fixture f;
  EXPECT_TRUE(f.fetch().IsFetchDue());
  const struct {
    const char* name;
    std::function<void(Fixture&)> change, undo;
  } cases[] = {
      {"state not loaded", [](Fixture& x) { x.device.ready = false; }, [](Fixture& x) { x.device.ready = true; }},
      {"no graphical interface", [](Fixture&) { g_settings.gui_run = false; },
       [](Fixture&) { g_settings.gui_run = true; }},
      {"no update server", [](Fixture&) { Fixture::set_server(""); },
       [](Fixture& x) { Fixture::set_server("http://127.0.0.1:" + std::to_string(x.server.port)); }},
      {"plain http elsewhere", [](Fixture&) { Fixture::set_server("http://192.0.2.1"); },
       [](Fixture& x) { Fixture::set_server("http://127.0.0.1:" + std::to_string(x.server.port)); }},
  };
  for (const auto& c : cases) {
    c.change(f);
    EXPECT_FALSE(f.fetch().IsFetchDue()) << c.name;
    c.undo(f);
    EXPECT_TRUE(f.fetch().IsFetchDue()) << c.name;
  }
}

// Downloaded within a day, or tried within an hour (also across a restart).
TEST(MarketingFetch, DueTimes) {
  const struct {
    int64_t downloaded_ago, attempted_ago;
    bool due;
  } times[] = {
      {kDay, 2 * 3600, false},
      {kDay + 1, 3600, false},
      {kDay + 1, 3601, true},
      {0, 0, false},
  };
  for (const auto& t : times) {
    Fixture g;
    const int64_t now = NotificationsNow();
    BencEntity state;
    state.init_dict();
    state.set_int64("_downloaded", now - t.downloaded_ago);
    state.set_int64("_download_attempted", now - t.attempted_ago);
    g.fetch().LoadState(&state);
    EXPECT_EQ(g.fetch().IsFetchDue(), t.due) << t.downloaded_ago << " " << t.attempted_ago;
  }
}

TEST(MarketingFetch, NoMasterFolderNoFetch) {
  Fixture f;
  auto master = std::move(f.device.master);
  std::erase(f.device.folders, static_cast<SyncFolder*>(master.get()));
  EXPECT_FALSE(f.fetch().IsFetchDue());
  f.device.master = std::move(master);
  f.device.folders.push_back(f.device.master.get());
}

// Bodies that decode become messages; the largest id is kept, a smaller one
// is still added. Bodies that do not decode change nothing.
TEST(MarketingFetch, Bodies) {
  const int64_t now = NotificationsNow();
  const struct {
    const char* name;
    std::string body;
    bool ok;
    std::vector<uint64_t> added;
  } cases[] = {
      {"object", b64("{\"data\": [" + message(3, now) + "]}"), true, {3}},
      {"bare list", b64("[" + message(4, now) + ", " + message(2, now) + "]"), true, {4, 2}},
      {"leading line", "begin 644 messages\n" + b64("[" + message(5, now) + "]"), true, {5}},
      {"leading line, object, padding and line breaks",
       "begin\r\n" + b64("{\"data\": [" + message(6, now) + "]}") + "\r\n",
       true,
       {6}},
      {"empty list", b64("[]"), true, {}},
      {"invalid messages are skipped",
       b64("[1, {\"id\": 7}, " + message(8, now, "") + ", " + message(9, now) + "]"),
       true,
       {9}},
      {"not Base64", "!!not base64!!", false, {}},
      {"empty", "", false, {}},
      {"leading line only", "begin 644 messages", false, {}},
      {"not JSON", b64("data: none"), false, {}},
      {"a number", b64("42"), false, {}},
      {"object without a list", b64("{\"items\": [" + message(10, now) + "]}"), false, {}},
      {"data not a list", b64("{\"data\": " + message(11, now) + "}"), false, {}},
      {"cut short", b64("[" + message(12, now)), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BencEntity state;
    state.init_dict();
    state.set_int64("_last_message_id", 3);
    f.fetch().LoadState(&state);
    EXPECT_EQ(f.fetch().ProcessBody(c.body), c.ok);
    std::vector<uint64_t> ids = f.messages();
    std::sort(ids.begin(), ids.end());
    std::vector<uint64_t> want = c.added;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(f.fetch().downloaded(), c.ok ? NotificationsNow() : 0);  // the fixture's clock stands still
    uint64_t highest = 3;
    for (uint64_t id : c.added) highest = std::max(highest, id);
    EXPECT_EQ(f.fetch().last_message_id(), static_cast<int64_t>(highest));
  }
}

// A whole round through the service: the request carries the base query
// and the last id; the answer is processed at the next tick; the next fetch
// waits a day, and a failed one an hour.
TEST(MarketingFetch, FetchRoundTrip) {
  Fixture f;
  const int64_t now = NotificationsNow();
  BencEntity state;
  state.init_dict();
  state.set_int64("_last_message_id", 9);
  f.fetch().LoadState(&state);
  f.answer = httpsrv::answer("200 OK", "", "begin\n" + b64("[" + message(5, now) + "]"));
  f.fetch().Tick();
  EXPECT_TRUE(f.fetch().fetching());
  EXPECT_EQ(f.fetch().attempted(), now);
  ASSERT_TRUE(turn_until([&] { return !f.fetch().fetching(); }));
  ASSERT_EQ(f.server.count(), 1u);
  const std::string request = f.server.requests()[0];
  EXPECT_EQ(request.rfind("GET /promo/p.php?" + std::string(Stat::BaseQuery().c_str()) + "&lid=9 HTTP/1.1", 0), 0u)
      << request;
  f.fetch().Tick();  // processes the answer
  EXPECT_EQ(f.messages(), std::vector<uint64_t>{5});
  EXPECT_EQ(f.fetch().last_message_id(), 9);
  EXPECT_EQ(f.fetch().downloaded(), now);
  f.clock.advance_seconds(kDay);
  EXPECT_FALSE(f.fetch().IsFetchDue());
  f.clock.advance_seconds(1);
  EXPECT_TRUE(f.fetch().IsFetchDue());

  // A refused answer: only the time of the try moves.
  f.answer = httpsrv::answer("500 Internal Server Error", "", "begin\n" + b64("[" + message(20, now) + "]"));
  f.fetch().Tick();
  ASSERT_TRUE(turn_until([&] { return !f.fetch().fetching(); }));
  f.fetch().Tick();
  EXPECT_EQ(f.messages(), std::vector<uint64_t>{5});
  EXPECT_EQ(f.fetch().downloaded(), now);
  f.clock.advance_seconds(3600);
  EXPECT_FALSE(f.fetch().IsFetchDue());
  f.clock.advance_seconds(1);
  EXPECT_TRUE(f.fetch().IsFetchDue());
}

}  // namespace
