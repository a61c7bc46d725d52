// Web sessions: their names (alphabet, parsing, fresh random names), tokens
// with the clock moved (age, salt, decoded length, a flipped bit, another
// session's key, kind 6), the event queue with its bound, parked requests
// with theirs, and idle sessions that stop listening. Sessions end as in
// the daemon, by a message to the sync thread (after the message that made
// them listen).
#include "http/WebUISession.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "http/WebSessionMessages.h"
#include "net/network.h"
#include "tests/http/web_session_support.h"

using httptest::answers;
using httptest::body_of;
using httptest::Parked;
using httptest::polled_events;
using httptest::status_line;

namespace {

WebUIGuid name(const char* text) {
  WebUIGuid g;
  EXPECT_TRUE(g.parse(text)) << text;
  return g;
}

// A session that a later request has confirmed.
WebUISession* confirmed_session() {
  auto* s = new WebUISession(name("abcdefghijABCDEFGHIJ"));
  s->flags = 0;
  return s;
}

std::string flip_bit(const std::string& token, size_t byte, int bit) {
  uint8_t raw[64];
  int n = base64_decode(raw, sizeof raw, token.data(), token.size());
  EXPECT_EQ(n, 48);
  raw[byte] ^= static_cast<uint8_t>(1u << bit);
  size_t length = 0;
  char* text = base64_encode(raw, 48, &length, false, true);
  std::string out(text, length);
  free(text);
  return out;
}

std::string encoded_bytes(size_t n) {
  std::string raw(n, 'x');
  size_t length = 0;
  char* text = base64_encode(raw.data(), n, &length, false, true);
  std::string out(text, length);
  free(text);
  return out;
}

}  // namespace

TEST(WebUIGuid, ParsesOnlyTwentyAlphabetLettersAndDrawsEveryLetter) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"0123456789abcdefghij", true},
      {"ABCDEFGHIJKLMNOPQRST;x", true},
      {"0123456789abcdefghi", false},
      {"0123456789abcdefghijk", false},
      {"0123456789abcdefghi-", false},
      {"0123456789abcdefghij=", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WebUIGuid g = name("zzzzzzzzzzzzzzzzzzzz");
    EXPECT_EQ(g.parse(c.text), c.reads);
    // A failed read leaves the name as it was.
    EXPECT_EQ(std::string(g.c_str()), c.reads ? std::string(c.text, 20) : "zzzzzzzzzzzzzzzzzzzz");
  }

  // Fresh names: 20 letters of the alphabet, all different, and over 4000
  // letters every one of the 62 turns up.
  std::set<std::string> names;
  std::set<char> letters;
  for (int i = 0; i < 200; i++) {
    WebUIGuid g;
    ASSERT_TRUE(g.generate());
    WebUIGuid again;
    ASSERT_TRUE(again.parse(g.c_str()));
    names.insert(g.c_str());
    letters.insert(g.chars, g.chars + 20);
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(letters.size(), 62u);
}

TEST(WebUISession, TokensCheckTheirKeyAgeAndEveryBit) {
  FakeClock clock;
  WebUISession s(name("abcdefghijABCDEFGHIJ"));
  WebUISession other(name("ABCDEFGHIJabcdefghij"));

  // No key before the first token: nothing is accepted, except a request
  // named by its "sessionid" (kind 6), which needs no token.
  std::string foreign = other.MakeToken();
  EXPECT_FALSE(s.CheckToken(foreign.data(), foreign.size(), kHttpAccessAdmin));
  EXPECT_TRUE(s.CheckToken("", 0, kHttpAccessSession));

  std::string token = s.MakeToken();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(std::string(s.MakeTokenPage("<p>", "</p>")).substr(0, 3), "<p>");

  // Its own token, however old: the salt is the session's own.
  clock.advance_seconds(30 * 86400);
  EXPECT_TRUE(s.CheckToken(token.data(), token.size(), kHttpAccessAdmin));
  EXPECT_TRUE(s.CheckToken(token.data(), token.size(), kHttpAccessGuest));
  // Another session's token (another key), a flipped bit anywhere, and
  // texts that decode to 47 or 49 bytes are refused.
  EXPECT_FALSE(s.CheckToken(foreign.data(), foreign.size(), kHttpAccessAdmin));
  for (size_t byte : {0u, 19u, 20u, 39u, 40u, 47u}) {
    std::string bad = flip_bit(token, byte, static_cast<int>(byte % 8));
    EXPECT_FALSE(s.CheckToken(bad.data(), bad.size(), kHttpAccessAdmin)) << byte;
  }
  for (size_t n : {47u, 49u}) {
    std::string bad = encoded_bytes(n);
    EXPECT_FALSE(s.CheckToken(bad.data(), bad.size(), kHttpAccessAdmin)) << n;
  }
  std::string long_text(4096, 'A');
  EXPECT_FALSE(s.CheckToken(long_text.data(), long_text.size(), kHttpAccessAdmin));
}

TEST(SessionToken, AnotherSaltIsTakenWhileTheTokenIsYoungerThanItsLife) {
  uint8_t key[20], salt[20], session_salt[20];
  memset(key, 1, sizeof key);
  memset(salt, 2, sizeof salt);
  memset(session_salt, 3, sizeof session_salt);
  const int64_t made = 1700000000;
  std::string token = make_session_token(key, salt, made);
  struct Case {
    int64_t age;
    const uint8_t* session_salt;
    bool accepted;
  };
  const Case cases[] = {
      {0, session_salt, true}, {1800, session_salt, true}, {1801, session_salt, false},
      {1801, nullptr, false},  {1800, nullptr, true},      {5000000, salt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(check_session_token(token.data(), token.size(), key, c.session_salt, made + c.age), c.accepted);
  }
  // Either Base64 alphabet decodes.
  std::string standard = token;
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  EXPECT_TRUE(check_session_token(standard.data(), standard.size(), key, salt, made));
}

TEST(WebUISession, TheQueueKeepsTheNewestEventsForTheNextPoll) {
  FakeClock clock;
  WebUISession* s = confirmed_session();
  // Not listening: nothing is queued.
  EXPECT_FALSE(s->SendEvent(1, "{}", false));
  {
    Parked first;
    {
      NetworkLock lock;
      ASSERT_EQ(s->AddWaitingRequest(first.connection), 0);
    }
    EXPECT_TRUE(s->listening());
    EXPECT_TRUE(s->SendEvent(7, "{\"value\": \"a \\\"q\\\"\"}", true));
    {
      NetworkLock lock;
      s->SendQueuedEvents();
    }
    std::string got = answers(first.fd, 1);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_NE(got.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    auto events = polled_events(body_of(got));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 7);
    EXPECT_EQ(events[0].second, "{\"value\": \"a \\\"q\\\"\"}");
  }
  // Twenty-six events while no request waits: the first one is gone, the
  // next poll gets the other 25 in order of arrival.
  for (uint32_t id = 1; id <= 26; id++) EXPECT_TRUE(s->SendEvent(id, std::to_string(id).c_str(), false));
  EXPECT_EQ(s->queued_events(), 25u);
  Parked next;
  {
    NetworkLock lock;
    ASSERT_EQ(s->AddWaitingRequest(next.connection), 0);
    s->SendQueuedEvents();
  }
  auto events = polled_events(body_of(answers(next.fd, 1)));
  ASSERT_EQ(events.size(), 25u);
  for (size_t i = 0; i < 25; i++) EXPECT_EQ(events[i].first, static_cast<int64_t>(i + 2));
  EXPECT_EQ(s->queued_events(), 0u);
  post_session_delete(s);
}

TEST(WebUISession, ASixthParkedRequestEndsTheOldestAndNewSessionsAreRefused) {
  FakeClock clock;
  // New and pending sessions refuse with 506; the refusal of a new one
  // takes its new mark away.
  WebUISession fresh(name("abcdefghijABCDEFGHIJ"));
  Parked p;
  {
    NetworkLock lock;
    EXPECT_EQ(fresh.AddWaitingRequest(p.connection), WebUISession::kNotInitialized);
    fresh.flags = WebUISession::kNew;
    EXPECT_EQ(fresh.AddWaitingRequest(p.connection), WebUISession::kNotInitialized);
    EXPECT_EQ(fresh.flags, 0);
  }

  WebUISession* s = confirmed_session();
  Parked six[6];
  {
    NetworkLock lock;
    for (Parked& q : six) ASSERT_EQ(s->AddWaitingRequest(q.connection), 0);
    EXPECT_EQ(s->waiting_requests(), 5u);
  }
  std::string got = answers(six[0].fd, 1);
  EXPECT_EQ(status_line(got), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(got), "{\"error\": \"Too many open connections.  Closing the oldest one.\", \"status\": 500}");
  {
    NetworkLock lock;
    EXPECT_TRUE(s->RemoveWaitingRequest(six[3].connection));
    EXPECT_FALSE(s->RemoveWaitingRequest(six[3].connection));
    EXPECT_EQ(s->waiting_requests(), 4u);
  }
  post_session_delete(s);  // drops the holds of the others
  httptest::turns(3);
}

TEST(WebUISession, AfterThirtyOneIdleSecondsItStopsListeningAndDropsItsQueue) {
  FakeClock clock;
  WebUISession* s = confirmed_session();
  {
    Parked p;
    {
      NetworkLock lock;
      ASSERT_EQ(s->AddWaitingRequest(p.connection), 0);
    }
    s->SendEvent(1, "x", false);
    {
      NetworkLock lock;
      s->SendQueuedEvents();
    }
    answers(p.fd, 1);
  }
  s->SendEvent(2, "y", false);
  clock.advance_seconds(30);
  s->CheckIdle();
  EXPECT_TRUE(s->listening());
  EXPECT_EQ(s->queued_events(), 1u);
  clock.advance_seconds(1);
  s->CheckIdle();
  EXPECT_FALSE(s->listening());
  EXPECT_EQ(s->queued_events(), 0u);
  EXPECT_FALSE(s->SendEvent(3, "z", false));
  post_session_delete(s);
}
