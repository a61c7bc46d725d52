// The application actions against an in-process core: replies and error
// texts, the user-terms gate, the web log-in (taken first only from this
// machine, changed only with the current password), and the debug actions
// that stay off without the debug switch ("sleep" waits without the core).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "DesktopUI/SyncWebInterface.h"
#include "core/ApplicationControl.h"
#include "foundation/DebugOptions.h"
#include "runtime/CoreLock.h"
#include "tests/DesktopUI/action_calls.h"
#include "tests/DesktopUI/action_core.h"

namespace {

// Fixture over the in-process core of ActionCoreTest. It adds only the reset of the process-wide
// switches that the tests here turn on.
class WebActionsApp : public ActionCoreTest {
 protected:
  // Resets global state before the base tear-down: the debug actions switch, the debug logging
  // flag and any application control calls a test installed. A later test then finds them off and
  // empty, whatever order the tests run in.
  void TearDown() override {
    SyncWebInterface::EnableDebugActions(false);
    DebugLogging.store(false);
    set_application_control(ApplicationControlCalls{});
    ActionCoreTest::TearDown();
  }
};

// One expected reply of an action: its status, the exact "error" text or none, and a substring
// that must appear somewhere in the reply's JSON text.
struct Case {
  const char* action;
  ActionParams params;
  uint16_t status;
  const char* error;     // the "error" text, null for none
  const char* contains;  // a piece of the reply's JSON, null for none
};

// Runs the cases in order against the same core, so a case may depend on an earlier one's effect.
// For example, "isemailset" answers true only after the "setemail" case before it. from_desktop
// goes unchanged to every CallAction.
void ExpectCases(const std::vector<Case>& cases, bool from_desktop) {
  for (const Case& c : cases) {
    ActionResult r = CallAction(c.action, c.params, from_desktop);
    EXPECT_EQ(r.status, c.status) << c.action << " " << r.json;
    if (c.error) {
      EXPECT_EQ(r.reply.get_string("error"), qstring(c.error)) << c.action;
    } else {
      // With no error expected, the reply must lack the "error" key entirely; an empty error text
      // would still fail here.
      EXPECT_EQ(r.reply.find("error"), nullptr) << c.action << " " << r.json;
    }
    if (c.contains) {
      // A plain substring search on the JSON text, so the expected piece must match its exact
      // spacing, e.g. "\"value\": false" with one space after the colon.
      EXPECT_NE(r.json.find(c.contains), std::string::npos) << c.action << " " << r.json;
    }
  }
}

// Every case runs as the desktop window. A missing parameter answers 500, while an unknown name
// answers 400 "unknown function". Names open only to the browser or only under the debug switch
// get that same 400, and name matching is case sensitive: "Version" is refused.
TEST_F(WebActionsApp, RepliesAndErrors) {
  const char* required = "'value' parameter is required";
  ExpectCases(
      {
          {"version", {}, 200, nullptr, R"x("value": "2.3.7 (451)")x"},
          {"ostype", {}, 200, nullptr, R"("value": "linux")"},
          {"getsysteminfo", {}, 200, nullptr, R"("os": "linux")"},
          {"getappinfo", {}, 200, nullptr, R"("branding": 0)"},
          {"pause", {}, 200, nullptr, R"("value": false)"},
          {"speed", {}, 200, nullptr, R"("upspeed": 0)"},
          {"logpath", {}, 200, nullptr, "sync.log\""},
          {"isemailset", {}, 200, nullptr, R"("value": false)"},
          {"debugmode", {}, 200, nullptr, R"("value": false)"},
          {"getwebuicontext", {}, 200, nullptr, R"("context")"},
          {"getdriveinfo", {{"path", "/"}}, 200, nullptr, R"("free")"},
          {"setuserlang", {}, 500, required, nullptr},
          {"setpause", {}, 500, required, nullptr},
          {"log", {}, 500, required, nullptr},
          {"log", {{"value", "page loaded"}}, 200, nullptr, nullptr},
          {"sendfeedback", {{"feedback", "x"}}, 500, "'email' parameter is required", nullptr},
          {"sendfeedback", {{"email", "a@b.c"}}, 500, "'feedback' parameter is required", nullptr},
          {"sendstat", {{"eventaction", "a"}}, 500, "'eventname' parameter is required", nullptr},
          {"sendstat", {{"eventname", "e"}}, 500, "'eventaction' parameter is required", nullptr},
          {"sendstat",
           {{"eventname", "e"}, {"eventaction", "a"}, {"extra", "{not json"}},
           500,
           "'extra' parameter is not a valid JSON dictionary.",
           nullptr},
          {"sendstat",
           {{"eventname", "e"}, {"eventaction", "a"}, {"extra", "[1]"}},
           500,
           "'extra' parameter is not a valid JSON dictionary.",
           nullptr},
          {"sendstat", {{"eventname", "e"}, {"eventaction", "a"}, {"extra", R"({"k": 1})"}}, 200, nullptr, nullptr},
          {"emulatetestrequest", {{"folderid", "12345"}}, 500, "can't find folder by folderid", nullptr},
          {"setemail", {{"email", "a@b.c"}, {"target", "t"}}, 200, nullptr, nullptr},
          {"isemailset", {}, 200, nullptr, R"("value": true)"},
          // Names that only the browser has, or only the debug switch opens.
          {"setcredentials", {{"username", "u"}}, 400, "unknown function", nullptr},
          {"sleep", {{"time", "1"}}, 400, "unknown function", nullptr},
          {"setdebugmode", {{"value", "true"}}, 400, "unknown function", nullptr},
          {"Version", {}, 400, "unknown function", nullptr},
      },
      true);
  // The refused "setdebugmode" must not have turned debug logging on as a side effect.
  EXPECT_FALSE(DebugLogging.load());
}

// The values are sent in this order, and "true" appears twice so that a change back is checked.
// The last value, an empty string, reads as not paused, whereas a missing value is refused (see
// RepliesAndErrors).
TEST_F(WebActionsApp, PauseAndResume) {
  struct {
    const char* value;
    bool paused;
  } cases[] = {{"true", true}, {"false", false}, {"true", true}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CallAction("setpause", {{"value", c.value}}).status, 200);
    // The core's own pause state and the "pause" reply must both follow each set.
    EXPECT_EQ(manager->IsPaused(), c.paused) << c.value;
    EXPECT_EQ(CallAction("pause").reply.find("value")->as_bool(), c.paused);
  }
}

// Before the terms are agreed, "getsysteminfo" and "licenseagreed" still answer, while "pause" and
// "settings" fail with the gate's text. After "setlicenseagreed" with true, "pause" works again,
// and a second agreement is refused with its own text.
TEST_F(WebActionsApp, NothingButTheTermsBeforeTheyAreAgreed) {
  g_settings.is_firstrun_window_shown = false;
  g_settings.agreed_userterms_version = 0;
  ExpectCases(
      {
          {"getsysteminfo", {}, 200, nullptr, nullptr},
          {"licenseagreed", {}, 200, nullptr, R"("licenseagreed": false)"},
          {"pause", {}, 500, "Need to agree with the user terms", nullptr},
          {"settings", {}, 500, "Need to agree with the user terms", nullptr},
          {"setlicenseagreed", {}, 500, "'value' parameter is required", nullptr},
          {"setlicenseagreed", {{"value", "true"}}, 200, nullptr, R"("error": 0)"},
          {"pause", {}, 200, nullptr, nullptr},
          {"setlicenseagreed", {{"value", "true"}}, 500, "User has already agreed to the user terms", nullptr},
      },
      true);
  // Agreeing stored version 1 of the user terms.
  EXPECT_EQ(g_settings.agreed_userterms_version, 1);
}

// Credentials in the browser: "setcredentials", and "setlicenseagreed" with
// a user name, which sets them the same way.
TEST_F(WebActionsApp, WebLogInChangesOnlyWithTheCurrentPassword) {
  // Each case gives the password stored before, where the call comes from, whether an empty
  // password is allowed, the three fields sent, the expected "error" number inside "value", and
  // the password expected afterwards.
  struct {
    const char* name;
    const char* stored;  // the password stored before, null for none
    bool from_loopback;
    bool allow_empty;
    const char* username;
    const char* oldpwd;
    const char* newpwd;
    int32_t code;
    const char* after;  // the password stored after, null for none
  } cases[] = {
      {"first, from this machine", nullptr, true, false, "admin", "", "pw1", 0, "pw1"},
      {"first, from elsewhere", nullptr, false, false, "admin", "", "pw1", 2, nullptr},
      {"first, with an old password", nullptr, true, false, "admin", "x", "pw1", 502, nullptr},
      {"wrong current password", "pw1", true, false, "admin", "nope", "pw2", 502, "pw1"},
      {"no current password", "pw1", false, false, "admin", "", "pw2", 502, "pw1"},
      {"right current password", "pw1", false, false, "admin", "pw1", "pw2", 0, "pw2"},
      {"empty password not allowed", "pw1", true, false, "admin", "pw1", "", 503, "pw1"},
      {"empty password allowed", "pw1", true, true, "admin", "pw1", "", 0, nullptr},
      {"password without a user name", "pw1", true, false, "", "pw1", "pw2", 504, "pw1"},
  };
  // Both actions run the full case list, because "setlicenseagreed" with a user name sets
  // credentials the same way "setcredentials" does.
  for (const char* action : {"setcredentials", "setlicenseagreed"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + c.name);
      // Each case first clears the password and then stores its own, so no case depends on the one
      // before it.
      Settings::ClearWebPassword();
      if (c.stored) {
        ASSERT_TRUE(Settings::SetWebPassword(c.stored));
      }
      AllowEmptyPassword(c.allow_empty);
      // Cleared so that the later check for "setlicenseagreed" sees only what this call set.
      g_settings.is_webui_credentials_set = false;
      // The call does not come from the desktop, and from_loopback picks this machine or
      // elsewhere. "value" true is read by "setlicenseagreed"; the other fields are read by both
      // actions.
      ActionResult r =
          CallAction(action, {{"value", "true"}, {"username", c.username}, {"oldpwd", c.oldpwd}, {"newpwd", c.newpwd}},
                     false, c.from_loopback);
      // Refusals still answer 200. The outcome is the "error" number inside "value", which carries
      // a "message" exactly when that number is nonzero.
      EXPECT_EQ(r.status, 200) << r.json;
      const BencEntity* value = r.reply.find("value");
      ASSERT_NE(value, nullptr) << r.json;
      EXPECT_EQ(const_cast<BencEntity*>(value)->get_int("error"), c.code) << r.json;
      EXPECT_EQ(value->find("message") != nullptr, c.code != 0) << r.json;
      // The stored password is checked by matching against the expected text. With no password
      // expected, none may be stored; the allowed empty password, for instance, leaves the store
      // empty.
      if (c.after) {
        EXPECT_TRUE(Settings::WebPasswordMatches(c.after, strlen(c.after)));
      } else {
        EXPECT_FALSE(Settings::HasWebPassword());
      }
      if (c.code == 0) {
        // On success the web user name becomes exactly the one sent.
        EXPECT_EQ(std::string(g_webui_settings.username), c.username);
      }
      // The terms count as agreed in the browser only with credentials set.
      if (strcmp(action, "setlicenseagreed") == 0) {
        EXPECT_EQ(g_settings.is_webui_credentials_set, c.code == 0);
      }
    }
  }
  // The credentials never reach the log.
  for (const std::string& line : new_log_lines()) {
    EXPECT_EQ(line.find("pw1"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw2"), std::string::npos) << line;
  }
}

// Counts terminate calls. The callback below is a lambda without captures, so the count lives in a
// global.
int g_terminations = 0;

// Declining always answers 200 with the same error text. terminate is called when the decline
// comes from the desktop window, or from the browser with the debug actions on; from the browser
// without them it is not called.
TEST_F(WebActionsApp, DecliningTheTermsEndsTheProgramOnlyFromTheWindow) {
  ApplicationControlCalls calls;
  // Replaces terminate with a counter so the test process keeps running.
  calls.terminate = [](int32_t, const char*) { g_terminations++; };
  set_application_control(calls);
  struct {
    bool from_desktop;
    bool debug_actions;
    bool ends;
  } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    g_terminations = 0;
    // Cleared again in each round so every case declines with the first-run window flag off.
    g_settings.is_firstrun_window_shown = false;
    SyncWebInterface::EnableDebugActions(c.debug_actions);
    ActionResult r = CallAction("setlicenseagreed", {{"value", "false"}}, c.from_desktop);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reply.get_string("error"), qstring("User doesn't agree with the user terms"));
    EXPECT_EQ(g_terminations, c.ends ? 1 : 0) << c.from_desktop << c.debug_actions;
  }
}

// With the switch on, the debug names answer from the browser. "sleep" refuses a missing,
// non-numeric, -1 or 10001 "time" and accepts 1. "setdebugmode" with true makes "debugmode" answer
// true.
TEST_F(WebActionsApp, DebugActionsWithTheDebugSwitch) {
  SyncWebInterface::EnableDebugActions(true);
  const char* invalid = "'time' parameter value is invalid";
  ExpectCases(
      {
          {"sleep", {}, 500, "'time' parameter is required", nullptr},
          {"sleep", {{"time", "abc"}}, 500, invalid, nullptr},
          {"sleep", {{"time", "-1"}}, 500, invalid, nullptr},
          {"sleep", {{"time", "10001"}}, 500, invalid, nullptr},
          {"sleep", {{"time", "1"}}, 200, nullptr, nullptr},
          {"setdebugmode", {}, 500, "'value' parameter is required", nullptr},
          {"setdebugmode", {{"value", "true"}}, 200, nullptr, nullptr},
          {"debugmode", {}, 200, nullptr, R"("value": true)"},
      },
      false);
}

// While one thread is inside the "sleep" action, this thread must be able to take a CoreLock
// before the sleep ends, which shows that the wait does not hold the core.
TEST_F(WebActionsApp, SleepLeavesTheCoreToOthers) {
  SyncWebInterface::EnableDebugActions(true);
  // Discards the lines logged so far, so the loop below looks only at lines logged once the sleep
  // starts.
  new_log_lines();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    CallAction("sleep", {{"time", "3000"}}, false);
    done = true;
  });
  // Polls every 5 ms for the sleep's log line, for up to 20 s. A sleep that never starts then
  // fails the expectation instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sleeping = false;
  while (!sleeping && std::chrono::steady_clock::now() < deadline) {
    sleeping = count_lines_with(new_log_lines(), "JS: sleeping 3000 ms") > 0;
    if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(sleeping);
  {
    // Taken while the sleeper still sleeps.
    CoreLock lock;
    EXPECT_FALSE(done.load());
  }
  // Joined before the test returns, so the thread never outlives done, which it captures by
  // reference.
  sleeper.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
