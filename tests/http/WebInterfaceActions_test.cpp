// The web interface's own actions on "/gui/?action=...", over a socket pair
// with the sync thread running them: the credentials, the folder picker's
// browsing kept inside the directory root, the new directory, the log read
// by each page from its own place and downloaded whole, and "events" parked
// until the core has something to say. Guests act on nothing, and before the
// user terms are accepted these actions are refused like every other.
#include "http/WebInterfaceActions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/LoginLimiter.h"
#include "http/TrackerConnection.h"
#include "http/WebSettings.h"
#include "http/webcache.h"
#include "net/network.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "tests/common/temp_dir.h"
#include "tests/core/sync_manager_support.h"
#include "tests/http/web_session_support.h"
#include "tests/runtime/sync_thread_support.h"

using httptest::answers;
using httptest::attach;
using httptest::basic;
using httptest::body_of;
using httptest::send_all;
using httptest::status_line;

namespace {

const char kPrefix[] = "<html><div id='token' style='display:none;'>";
const char kInvalid[] = "HTTP/1.1 400 Bad Request";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One request from `peer` and its answer.
std::string ask(const std::string& target, const std::string& headers, const char* peer = "127.0.0.1:40000") {
  int fd = attach(new TrackerConnection(SockAddr::parse(peer)));
  send_all(fd, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  std::string got = answers(fd, 1);
  httptest::close_client(fd);
  return got;
}

// A browser: its credentials, its confirmed session cookie and a token.
struct Browser {
  std::string auth;
  std::string cookie;
  std::string token;
  std::string peer = "127.0.0.1:40000";

  // The request headers and the query tail that let it act.
  std::string Act(const std::string& query) const { return "/gui/?" + query + "&token=" + token; }
};

Browser open_browser(const std::string& auth, const std::string& peer = "127.0.0.1:40000") {
  Browser b{auth, "", "", peer};
  std::string got = ask("/gui/token.html", auth, peer.c_str());
  size_t at = got.find("Set-Cookie: GUID=");
  EXPECT_NE(at, std::string::npos) << got;
  if (at == std::string::npos) return b;
  b.cookie = "Cookie: GUID=" + got.substr(at + 17, 20) + "\r\n";
  b.token = body_of(got).substr(sizeof kPrefix - 1, 64);
  ask("/gui/token.html", auth + b.cookie, peer.c_str());  // confirms the session
  return b;
}

// Waits until every message posted to the sync thread so far, and every one
// those post, has run.
void settle_sync_thread() {
  for (int round = 0; round < 2; round++) {
    Latch latch;
    SyncMessageThread::PostMessage(new LatchMessage(&latch));
    ASSERT_TRUE(latch.Wait());
  }
}

class WebInterfaceActionsTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    start_process_sync_thread();
    Settings::SetWebServices(http_settings_services());
    set_setting("webui.username", "admin");
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    set_setting("webui.enable_guest", "1");
    set_setting("webui.enable", "1");
    LoginLimiter::Instance().Clear();
    WebCache::Clear();
    WebCache::SetCachePath((cache_dir / "webcache.dat").c_str());
    // The start-up's hook: events the core queued reach the parked
    // requests at the next network turn.
    network_add_turn_hook(WebCache::FlushTurnHook, nullptr);
    m = SyncManager::Instance();
    m->LoadConfig();
    g_settings.is_firstrun_window_shown = true;
    root = Dir("root");
    admin = open_browser(basic("admin", "right"));
  }
  void TearDown() override {
    network_remove_turn_hook(WebCache::FlushTurnHook, nullptr);
    WebCache::Clear();
    settle_sync_thread();
    m->DoShutdown();
    SyncManager::DeleteInstance();
    SyncManagerTest::TearDown();
  }

  std::string Dir(const std::string& name) {
    std::string path = std::string(ResolveRealPath(dir.path().c_str()).c_str()) + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
  }
  // The answer to an action of the administrator's page.
  std::string Act(const std::string& query, const Browser* b = nullptr) {
    if (!b) b = &admin;
    return ask(b->Act(query), b->auth + b->cookie, b->peer.c_str());
  }

  SyncManager* m = nullptr;
  TempDir cache_dir;
  std::string root;
  Browser admin;
};

}  // namespace

TEST_F(WebInterfaceActionsTest, CredentialsAndTheDefaultFolder) {
  std::string got = Act("action=credentials");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
  EXPECT_TRUE(has(got, "Content-Type: application/json; charset=utf-8")) << got;
  EXPECT_EQ(body_of(got), "{ \"status\": 200, \"value\": { \"haspassword\": true, \"username\": \"admin\" } }");
  ASSERT_TRUE(m->SetDirectoryRoot(root.c_str()));
  EXPECT_TRUE(has(body_of(Act("action=getfoldersettings")), "\"folders\": { \"default\": \"" + root + "\" }"));
  // The password itself never leaves.
  EXPECT_FALSE(has(got, "right"));
}

// A browser's log-in ends the user name at its first colon: the page may
// not set a name with one, which would shut everyone out, the owner too.
TEST_F(WebInterfaceActionsTest, AUserNameWithAColonIsRefused) {
  for (const char* query : {"action=setcredentials&username=a%3Ab&oldpwd=right&newpwd=fresh",
                            "action=setlicenseagreed&value=true&username=a:b&oldpwd=right&newpwd=fresh"}) {
    SCOPED_TRACE(query);
    g_settings.is_firstrun_window_shown = has(query, "setcredentials");
    std::string got = Act(query);
    EXPECT_EQ(body_of(got),
              "{ \"error\": \"The user name may not hold a colon (':'): a browser could not log in with it\", "
              "\"status\": 500 }");
    EXPECT_EQ(setting_text("webui.username"), "admin");
    EXPECT_TRUE(Settings::WebPasswordMatches("right", 5));
  }
  g_settings.is_firstrun_window_shown = true;
  EXPECT_EQ(status_line(ask("/gui/token.html", admin.auth)), "HTTP/1.1 200 OK");
  // A name without one is changed as before.
  EXPECT_TRUE(has(body_of(Act("action=setcredentials&username=a.b&oldpwd=right&newpwd=fresh")), "\"error\": 0"));
  EXPECT_EQ(setting_text("webui.username"), "a.b");
}

TEST_F(WebInterfaceActionsTest, BrowsingStaysInsideTheDirectoryRoot) {
  for (const char* name : {"b", "A", "c", ".hidden"}) Dir("root/" + std::string(name));
  write_file(root + "/file.txt", "x");
  write_file(root + "/A/inside.txt", "x");
  std::string outside = Dir("outside");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  ASSERT_TRUE(m->SetDirectoryRoot(root.c_str()));

  enum Match { kWhole, kHas, kLacks };
  struct Row {
    const char* what;
    std::string query;
    std::string body;  // the whole JSON body, or a part it has or lacks
    Match match;
  } rows[] = {
      {"folders, in letter order whatever the case", "action=getdir&dir=" + root,
       "{ \"folders\": [ \"" + root + "/A\", \"" + root + "/b\", \"" + root + "/c\" ], \"status\": 200 }", kWhole},
      {"the root holds no files to offer", "action=getdir&files=1&dir=" + root + "/", "\"files\": [  ]", kHas},
      {"a folder inside does", "action=getdir&files=1&dir=" + root + "/A",
       "\"files\": [ \"" + root + "/A/inside.txt\" ]", kHas},
      {"a link that leads outside is no folder to offer", "action=getdir&dir=" + root, "/away", kLacks},
      // Above the root only the way down to it shows.
      {"the parent of the root by '..'", "action=getdir&dir=" + root + "/..", "outside", kLacks},
      {"the way down", "action=getdir&dir=" + root + "/..", "\"folders\": [ \"" + root + "/../root\" ]", kHas},
      {"a folder elsewhere", "action=getdir&dir=" + outside, "\"error\": 108", kHas},
      {"outside through the link", "action=getdir&dir=" + root + "/away", "\"error\": 108", kHas},
      {"a folder that is not there", "action=getdir&dir=" + root + "/none", "\"error\": 100", kHas},
      {"attributes inside", "action=getattr&path=" + root + "/A", "\"dir\": true", kHas},
      {"attributes of a file", "action=getattr&path=" + root + "/A/inside.txt", "\"read\": true", kHas},
      {"attributes outside", "action=getattr&path=" + outside, "\"error\": 108", kHas},
      {"attributes outside by '..'", "action=getattr&path=" + root + "/../outside", "\"error\": 108", kHas},
      {"attributes of nothing", "action=getattr&path=" + root + "/none", "\"error\": 101", kHas},
      {"attributes without a path", "action=getattr", "\"error\": 101", kHas},
      {"a new folder", "action=adddir&dir=" + root + "/A/new", "{ \"path\": \"" + root + "/A/new/\", \"status\": 200 }",
       kWhole},
      {"the same again", "action=adddir&dir=" + root + "/A/new", "\"error\": 109", kHas},
      {"outside", "action=adddir&dir=" + outside + "/new", "\"error\": 108", kHas},
      {"outside by '..'", "action=adddir&dir=" + root + "/../made", "\"error\": 108", kHas},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string got = Act(row.query);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
    std::string body = body_of(got);
    if (row.match == kWhole) {
      EXPECT_EQ(body, row.body);
    }
    if (row.match == kHas) {
      EXPECT_TRUE(has(body, row.body)) << body;
    }
    if (row.match == kLacks) {
      EXPECT_FALSE(has(body, row.body)) << body;
    }
    if (has(row.body, "\"error\"")) {
      EXPECT_TRUE(has(body, "\"message\": \"")) << body;
    }
  }
  EXPECT_TRUE(is_directory((root + "/A/new").c_str()));
  EXPECT_FALSE(is_directory((outside + "/new").c_str()));
  EXPECT_FALSE(is_directory((std::string(dir.path().c_str()) + "/made").c_str()));
  EXPECT_EQ(status_line(Act("action=adddir")), kInvalid);
}

TEST_F(WebInterfaceActionsTest, WhoMayAct) {
  ASSERT_TRUE(m->SetDirectoryRoot(root.c_str()));
  Browser guest = open_browser(basic("guest", ""));
  // A guest has pages to see and nothing to act on, whatever the action.
  for (const char* query : {"action=getdir&dir=/", "action=credentials", "action=getlog", "action=events",
                            "action=getsynclink&folderid=1&timelimit=1", "action=setsettings"}) {
    std::string got = Act(query, &guest);
    EXPECT_EQ(status_line(got), kInvalid) << query;
    EXPECT_EQ(body_of(got), "\r\ninvalid request") << query;
  }
  // No action at all.
  EXPECT_EQ(body_of(Act("folderid=1")), "\r\ninvalid request");
  // Before the user terms are accepted, as every action past the terms.
  g_settings.is_firstrun_window_shown = false;
  std::string early = Act("action=getdir&dir=" + root);
  EXPECT_EQ(status_line(early), "HTTP/1.1 500 Internal Server Error") << early;
  EXPECT_EQ(body_of(early), "{ \"error\": \"Need to agree with the user terms\", \"status\": 500 }");
  // Other names go to the dispatcher.
  std::string unknown = Act("action=nothing-of-the-sort");
  EXPECT_EQ(body_of(unknown), "{ \"error\": \"unknown function\", \"status\": 400 }");
}

// With no password stored, no one logs in, and no session outlives the
// password: a page that logged in before the password was cleared, here or
// elsewhere, cannot set the first one through its session id. (Which
// machine may set the first password is the action's own rule.)
TEST_F(WebInterfaceActionsTest, NoSessionOutlivesAClearedPassword) {
  for (const char* peer :
       {"192.0.2.7:40000", "[2001:db8::7]:40000", "10.1.2.3:40000", "127.0.0.1:40000", "[::1]:40000"}) {
    SCOPED_TRACE(peer);
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    Browser b = open_browser(admin.auth, peer);
    ASSERT_FALSE(b.token.empty());
    const std::string guid = b.cookie.substr(13, 20);
    Settings::ClearWebPassword();
    std::string got =
        ask("/gui/?action=setcredentials&username=admin&newpwd=fresh&sessionid=" + guid + "&token=" + b.token, b.cookie,
            peer);
    EXPECT_EQ(status_line(got), "HTTP/1.1 401 Unauthorized") << got;
    EXPECT_FALSE(Settings::HasWebPassword());
  }
}

TEST_F(WebInterfaceActionsTest, EachPageReadsTheWholeLog) {
  Browser second = open_browser(admin.auth);
  log_write("a line for both pages");
  EXPECT_TRUE(has(body_of(Act("action=getlog")), "a line for both pages"));
  EXPECT_TRUE(has(body_of(Act("action=getlog", &second)), "a line for both pages"));
  log_write("a later line");
  std::string again = body_of(Act("action=getlog"));
  EXPECT_TRUE(has(again, "a later line")) << again;
  EXPECT_FALSE(has(again, "a line for both pages")) << again;
  EXPECT_TRUE(has(body_of(Act("action=getlog", &second)), "a later line"));

  std::string download = Act("action=downloadlog");
  EXPECT_EQ(status_line(download), "HTTP/1.1 200 OK") << download;
  EXPECT_TRUE(has(download, "Content-Type: text/plain; charset=UTF-8\r\n")) << download;
  EXPECT_TRUE(has(download, "Content-Disposition: attachment; filename=\"CorvenloftSync")) << download;
  EXPECT_TRUE(has(download, "_" + string_fmt("%08d", static_cast<int>(getpid())) + ".log\"\r\n")) << download;
  EXPECT_TRUE(has(body_of(download), "a line for both pages\n"));
}

TEST_F(WebInterfaceActionsTest, EventsWaitForTheCore) {
  // A session that is new has nothing to wait on yet: the page hears so
  // inside a plain answer.
  {
    NetworkLock lock;
    g_webui_settings.token_auth = false;
  }
  std::string fresh = ask("/gui/?action=events", admin.auth);
  EXPECT_EQ(status_line(fresh), "HTTP/1.1 200 OK") << fresh;
  EXPECT_TRUE(has(body_of(fresh), "\"status\": 506")) << fresh;
  EXPECT_TRUE(has(body_of(fresh), "\"error\": \"")) << fresh;
  {
    NetworkLock lock;
    g_webui_settings.token_auth = true;
  }
  Browser page = open_browser(admin.auth);
  int fd = attach(new TrackerConnection(SockAddr::parse("127.0.0.1:40000")));
  send_all(fd, "GET " + page.Act("action=events") + " HTTP/1.1\r\n" + page.auth + page.cookie + "\r\n");
  httptest::turns(5);
  settle_sync_thread();  // parked, and the session listens to the core
  httptest::turns(5);
  EXPECT_FALSE(httptest::server_closed(fd));
  {
    CoreLock lock;
    m->PauseAll();
  }
  std::string got = answers(fd, 1);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
  auto events = httptest::polled_events(body_of(got));
  ASSERT_EQ(events.size(), 1u) << got;
  EXPECT_EQ(events[0].first, 3);
  EXPECT_EQ(events[0].second, "{ \"value\": true}");
  httptest::close_client(fd);
  {
    CoreLock lock;
    m->ResumeAll();
  }
}

// A page's credential change checks the old password like a log-in: the
// guesses of an address count with its failed log-ins, and after five in a
// minute the old password is refused unchecked, the right one too, by
// either way in, until the minute is over.
TEST_F(WebInterfaceActionsTest, OldPasswordGuessesCountWithTheLogInLimit) {
  FakeClock clock;
  const char* peer = "192.0.2.9:40000";
  struct Row {
    const char* what;
    int failed_log_ins;  // before the old-password guesses that make five
  } rows[] = {{"five wrong old passwords", 0}, {"three wrong log-ins and two wrong old passwords", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    {
      NetworkLock lock;
      LoginLimiter::Instance().Clear();
    }
    Browser b = open_browser(admin.auth, peer);
    ASSERT_FALSE(b.token.empty());
    // By the session's id alone: no log-in comes with the request.
    const std::string guid = b.cookie.substr(13, 20);
    auto change = [&](const std::string& old) {
      return body_of(ask("/gui/?action=setcredentials&username=admin&oldpwd=" + old +
                             "&newpwd=fresh&sessionid=" + guid + "&token=" + b.token,
                         "", peer));
    };
    for (int i = 0; i < row.failed_log_ins; i++)
      EXPECT_EQ(status_line(ask("/gui/", basic("admin", "guess"), peer)), "HTTP/1.1 401 Unauthorized");
    for (int i = row.failed_log_ins; i < 5; i++) EXPECT_TRUE(has(change("guess"), "\"error\": 502"));
    std::string refused = change("right");
    EXPECT_TRUE(has(refused, "\"error\": 502")) << refused;
    EXPECT_EQ(status_line(ask("/gui/token.html", admin.auth, peer)), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(Settings::WebPasswordMatches("right", 5));
    // Another address is not held back.
    EXPECT_EQ(status_line(ask("/gui/token.html", admin.auth)), "HTTP/1.1 200 OK");
    clock.advance_seconds(60);
    std::string changed = change("right");
    EXPECT_TRUE(has(changed, "\"error\": 0")) << changed;
    EXPECT_TRUE(Settings::WebPasswordMatches("fresh", 5));
  }
}
