// The session store: a first request starts a pending session and sends its
// cookie, the cookie confirms it; the bounds of the confirmed list, of a
// holder and of the holders, each at its bound and one past it; both life
// times; name requests ("sessionid") only from the session's own address;
// sessions that stay signed in coming back from the cache; and a parked
// "events" request that leaves its session when its socket closes.
#include "http/webcache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "http/SessionCache.h"
#include "http/WebUISession.h"
#include "net/network.h"
#include "tests/common/temp_dir.h"
#include "tests/http/web_session_support.h"

using httptest::answers;
using httptest::attach;
using httptest::send_all;
using httptest::status_line;

namespace {

SockAddr address(int n, int port = 40000) {
  return SockAddr::parse(("10.0.0." + std::to_string(n) + ":" + std::to_string(port)).c_str());
}

class WebCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebCache::Clear();
    WebCache::SetCachePath((dir / "webcache.dat").c_str());
  }
  void TearDown() override { WebCache::Clear(); }

  // What a browser's request finds, under its cookie (empty: none).
  WebUISession* Find(WebUIGuid* guid, bool create, const SockAddr& from, int mode = WebCache::kByName) {
    NetworkLock lock;
    return WebCache::FindSession(guid, create, &from, mode);
  }
  // A new session; once its cookie has gone out, the next request with the
  // cookie confirms it.
  WebUIGuid Start(const SockAddr& from, bool cookie_sent = true) {
    WebUIGuid guid;
    WebUISession* s = Find(&guid, true, from);
    EXPECT_TRUE(s);
    if (s && cookie_sent) s->flags &= static_cast<uint8_t>(~WebUISession::kNew);
    return guid;
  }
  // A session confirmed by a second request with its cookie.
  WebUIGuid Confirmed(const SockAddr& from) {
    WebUIGuid guid = Start(from);
    WebUISession* s = Find(&guid, false, from);
    EXPECT_TRUE(s && !(s->flags & WebUISession::kPending));
    return guid;
  }
  bool Known(WebUIGuid guid, const SockAddr& from) { return Find(&guid, false, from) != nullptr; }

  FakeClock clock;
  TempDir dir;
};

// Parks its request ("events"), or answers the refusal code.
class EventsConnection : public HttpSessionConnection {
 public:
  EventsConnection() : HttpSessionConnection(SockAddr::parse("127.0.0.1:40002")) {}

 protected:
  void handle_request() override {
    int code = hold_for_events();
    if (code == 0) return;
    std::string body = std::to_string(code);
    send_header(body.size(), 200, "text/plain", nullptr, true, true, nullptr, false);
    write(body.data(), body.size());
    finish_response();
  }
};

}  // namespace

TEST_F(WebCacheTest, TheCookieConfirmsAPendingSession) {
  WebUIGuid guid;
  WebUISession* s = Find(&guid, true, address(1));
  ASSERT_TRUE(s);
  EXPECT_FALSE(guid.empty());
  EXPECT_EQ(s->flags, WebUISession::kNew | WebUISession::kPending);
  // Found again before its cookie went out, it stays pending.
  EXPECT_EQ(Find(&guid, false, address(1)), s);
  EXPECT_EQ(WebCache::PendingCount(), 1u);
  s->flags &= static_cast<uint8_t>(~WebUISession::kNew);
  EXPECT_EQ(Find(&guid, false, address(1, 40100)), s);
  EXPECT_EQ(s->flags, 0);
  EXPECT_EQ(WebCache::ActiveCount(), 1u);
  EXPECT_EQ(WebCache::PendingCount(), 0u);
  // No session of that name, and no creation asked for: none.
  WebUIGuid unknown;
  ASSERT_TRUE(unknown.parse("00000000000000000000"));
  EXPECT_EQ(Find(&unknown, false, address(1)), nullptr);
}

TEST_F(WebCacheTest, ListsDropTheirOldestPastTheirBounds) {
  // Ten confirmed sessions fit; the eleventh pushes out the first.
  std::vector<WebUIGuid> confirmed;
  for (int i = 0; i < 10; i++) confirmed.push_back(Confirmed(address(1)));
  EXPECT_TRUE(Known(confirmed[0], address(1)));  // and moves to the front
  confirmed.push_back(Confirmed(address(1)));
  EXPECT_TRUE(Known(confirmed[0], address(1)));
  EXPECT_FALSE(Known(confirmed[1], address(1)));
  EXPECT_EQ(WebCache::ActiveCount(), 10u);

  // Five pending sessions per address fit; a sixth drops the first.
  std::vector<WebUIGuid> pending;
  for (int i = 0; i < 6; i++) pending.push_back(Start(address(2), false));
  EXPECT_FALSE(Known(pending[0], address(2)));
  for (int i = 1; i < 6; i++) EXPECT_TRUE(Known(pending[i], address(2))) << i;
  // Ten addresses fit; an eleventh drops the holder used longest ago.
  std::vector<WebUIGuid> first;
  for (int a = 3; a <= 11; a++) first.push_back(Start(address(a), false));  // ten holders with address 2
  EXPECT_TRUE(Known(first[0], address(3)));
  EXPECT_EQ(WebCache::PendingCount(), 5u + 9u);
  Start(address(12), false);
  // Address 2 was used longest ago (address 3 was just looked up).
  for (int i = 1; i < 6; i++) EXPECT_FALSE(Known(pending[i], address(2))) << i;
  EXPECT_TRUE(Known(first[0], address(3)));
}

TEST_F(WebCacheTest, SessionsLiveFromTheirCreationWhateverTheirUse) {
  WebUIGuid pending = Start(address(1), false);
  WebUIGuid confirmed = Confirmed(address(1));
  clock.advance_seconds(599);
  EXPECT_TRUE(Known(pending, address(1)));
  clock.advance_seconds(1);
  EXPECT_FALSE(Known(pending, address(1)));

  clock.advance_seconds(WebUISession::kLife - 600 - 1);
  EXPECT_TRUE(Known(confirmed, address(1)));
  clock.advance_seconds(1);
  EXPECT_FALSE(Known(confirmed, address(1)));
  EXPECT_EQ(WebCache::ActiveCount(), 0u);
}

TEST_F(WebCacheTest, ANameRequestFindsOnlyTheSessionOfItsOwnAddress) {
  WebUIGuid confirmed = Confirmed(address(1));
  WebUIGuid pending = Start(address(1));
  NetworkLock lock;
  EXPECT_TRUE(WebCache::FindSessionById(confirmed.c_str(), address(1, 50000)));
  EXPECT_FALSE(WebCache::FindSessionById(confirmed.c_str(), address(2)));
  EXPECT_FALSE(WebCache::FindSessionById(pending.c_str(), address(2)));
  EXPECT_FALSE(WebCache::FindSessionById("short", address(1)));
  // By cookie (mode 0) the address does not matter.
  SockAddr other = address(2);
  EXPECT_TRUE(WebCache::FindSession(&confirmed, false, &other, WebCache::kByName));
}

TEST_F(WebCacheTest, AStaySignedInSessionComesBackFromTheCache) {
  WebUIGuid kept = Confirmed(address(1));
  WebUISession* s = Find(&kept, false, address(1));
  s->flags |= WebUISession::kStaySignedIn;
  s->texts[0] = "agent";
  ASSERT_EQ(Find(&kept, false, address(1)), s);  // stored in the cache now
  WebUIGuid plain = Confirmed(address(1));
  for (int i = 0; i < 10; i++) Confirmed(address(1));
  EXPECT_FALSE(Known(plain, address(1)));
  // Not by name from another address.
  EXPECT_FALSE(Find(&kept, false, address(2), WebCache::kByNameAndAddress));
  WebUISession* back = Find(&kept, false, address(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, WebUISession::kStaySignedIn);
  EXPECT_EQ(std::string(back->texts[0]), "agent");
  // Not past its life.
  clock.advance_seconds(WebUISession::kLife);
  EXPECT_FALSE(Known(kept, address(1)));
}

TEST_F(WebCacheTest, ASessionKeptByAnEarlierRunAnswersANameRequestFromItsAddress) {
  // "webcache.dat" holds a session of an earlier run; a "sessionid" request
  // is the first to look for it.
  BencEntity file;
  file.init_dict();
  BencEntity* e = file.set_list("sessions")->list_append_dict();
  e->set_string("guid", "aaaaaaaaaaaaaaaaaaaa");
  e->set_int64("encrypting", 1);
  e->set_string("data", "d");
  e->set_int64("created", seconds_clock() - 10);
  e->set_string("peer_ip", "\x0a\x00\x00\x01", 4);
  size_t length = 0;
  char* bytes = file.serialize(&length);
  FILE* f = fopen((dir / "webcache.dat").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes, 1, length, f);
  fclose(f);
  free(bytes);
  NetworkLock lock;
  EXPECT_FALSE(WebCache::FindSessionById("aaaaaaaaaaaaaaaaaaaa", address(2)));
  EXPECT_TRUE(WebCache::FindSessionById("aaaaaaaaaaaaaaaaaaaa", address(1)));
}

TEST_F(WebCacheTest, AParkedRequestLeavesItsSessionWhenItsSocketCloses) {
  // The first request starts the session, gets its cookie and is refused
  // (the session is pending).
  int first = attach(new EventsConnection);
  send_all(first, "GET /gui/?action=events HTTP/1.1\r\nUser-Agent: t\r\n\r\n");
  std::string got = answers(first, 1);
  size_t at = got.find("Set-Cookie: GUID=");
  ASSERT_NE(at, std::string::npos) << got;
  std::string cookie = got.substr(at + 17, 20);
  EXPECT_NE(got.find("Set-Cookie: GUID=" + cookie + "; path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
  EXPECT_EQ(httptest::body_of(got), "506");
  httptest::close_client(first);

  // With the cookie it is confirmed and parks.
  std::string with_cookie = "GET /gui/?action=events HTTP/1.1\r\nCookie: GUID=" + cookie + "\r\n\r\n";
  int second = attach(new EventsConnection);
  send_all(second, with_cookie);
  httptest::turns(5);
  WebUIGuid guid;
  ASSERT_TRUE(guid.parse(cookie.c_str()));
  WebUISession* s = Find(&guid, false, address(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->waiting_requests(), 1u);
  EXPECT_TRUE(s->listening());
  httptest::close_client(second);
  httptest::turns(5);
  EXPECT_EQ(s->waiting_requests(), 0u);

  // A third parks and gets the event at the next flush.
  int third = attach(new EventsConnection);
  send_all(third, with_cookie);
  httptest::turns(5);
  ASSERT_EQ(s->waiting_requests(), 1u);
  s->SendEvent(3, "{ \"value\": true}", false);
  {
    NetworkLock lock;
    WebCache::FlushPendingEvents();
  }
  got = answers(third, 1);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  auto events = httptest::polled_events(httptest::body_of(got));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "{ \"value\": true}");
  httptest::close_client(third);
}
