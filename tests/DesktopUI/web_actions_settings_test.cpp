// The settings actions against an in-process core: the preferences changed
// all together or not at all, the proxy password that no reply shows, the
// advanced settings by name, and the interface's stored data.
#include <gtest/gtest.h>

#include <string>

#include "core/SyncManager.h"
#include "runtime/SettingsRecords.h"
#include "tests/DesktopUI/action_calls.h"
#include "tests/DesktopUI/action_core.h"

namespace {

using WebActionsSettings = ActionCoreTest;

// The two values set just before are read back under the reply's names: bind_port as
// "listeningport" and max_ul_rate as "ulrate". The other keys are checked only for being present.
TEST_F(WebActionsSettings, ReadsThePreferences) {
  g_settings.bind_port = 30001;
  g_settings.max_ul_rate = 12;
  ActionResult r = CallAction("settings");
  EXPECT_EQ(r.status, 200);
  for (const char* piece :
       {R"("listeningport": 30001)", R"("ulrate": 12)", R"("devicename")", R"("portmapping")", R"("dlrate")",
        R"("check_update")", R"("silent_update")", R"("autostart")", R"("show_notifications")",
        R"("display_new_version")", R"("show_copy_key")", R"("debug_logging")", R"("defaultsynclevel")"})
    EXPECT_NE(r.json.find(piece), std::string::npos) << piece << " in " << r.json;
}

// One value that is refused leaves every setting as it was, the ones named
// before it included.
TEST_F(WebActionsSettings, ChangesAllOrNothing) {
  // The expected state after each call. When a call is refused, every field keeps the value set
  // before the call.
  struct {
    const char* name;
    ActionParams params;
    const char* error;  // null: accepted
    int32_t port;
    int32_t dlrate;
    const char* device;
    bool applied;  // "show_copy_key" and sync level 1 taken
  } cases[] = {
      {"low port",
       {{"devicename", "renamed"}, {"listeningport", "80"}},
       "'listeningport' value is invalid",
       30000,
       7,
       "before",
       false},
      {"high port", {{"listeningport", "65001"}}, "'listeningport' value is invalid", 30000, 7, "before", false},
      {"port text", {{"listeningport", "12x"}}, "'listeningport' value is invalid", 30000, 7, "before", false},
      {"negative rate",
       {{"show_copy_key", "true"}, {"dlrate", "-5"}},
       "'dlrate' value is invalid",
       30000,
       7,
       "before",
       false},
      {"rate text", {{"ulrate", "fast"}}, "'ulrate' value is invalid", 30000, 7, "before", false},
      {"sync level",
       {{"devicename", "renamed"}, {"dlrate", "9"}, {"defaultsynclevel", "7"}},
       "'defaultsynclevel' value is invalid",
       30000,
       7,
       "before",
       false},
      {"port 0", {{"listeningport", "0"}}, nullptr, 0, 7, "before", false},
      {"all good",
       {{"devicename", "renamed"},
        {"listeningport", "23456"},
        {"dlrate", "100"},
        {"show_copy_key", "true"},
        {"defaultsynclevel", "1"}},
       nullptr,
       23456,
       100,
       "renamed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same state, so no case depends on the one before.
    manager->SetDeviceName("before");
    g_settings.bind_port = 30000;
    g_settings.max_dl_rate = 7;
    g_settings.show_copy_key = false;
    g_settings.md_auto_add_folders = false;
    ActionResult r = CallAction("setsettings", c.params);
    // A refused call answers 500 with its error text; an accepted one answers 200.
    EXPECT_EQ(r.status, c.error ? 500 : 200) << r.json;
    if (c.error) {
      EXPECT_EQ(r.reply.get_string("error"), qstring(c.error));
    }
    EXPECT_EQ(g_settings.bind_port, c.port);
    EXPECT_EQ(g_settings.max_dl_rate, c.dlrate);
    EXPECT_EQ(manager->GetDeviceName(), qstring(c.device));
    // The "negative rate" case shows the rule: "show_copy_key" comes before the bad "dlrate", and
    // yet it is not taken.
    EXPECT_EQ(g_settings.show_copy_key, c.applied);
    // Sync level 1 adds new folders by itself (read back as a level only
    // with a master folder).
    EXPECT_EQ(g_settings.md_auto_add_folders, c.applied);
  }
}

// The reply shows "has_password" in place of the password itself. Sending an empty password clears
// it, so "has_password" then reads false.
TEST_F(WebActionsSettings, ProxyPasswordIsWriteOnly) {
  g_proxy_settings.type = 2;
  ActionResult set =
      CallAction("setproxysettings",
                 {{"addr", "proxy.example"}, {"need_auth", "true"}, {"username", "pu"}, {"password", "hunter2"}});
  EXPECT_EQ(set.status, 200);
  ActionResult r = CallAction("proxysettings");
  EXPECT_EQ(r.status, 200);
  for (const char* piece : {R"("type": 2)", R"("addr": "proxy.example")", R"("port": 8080)", R"("need_auth": true)",
                            R"("username": "pu")", R"("has_password": true)"})
    EXPECT_NE(r.json.find(piece), std::string::npos) << piece << " in " << r.json;
  // No reply of a reading action holds the password.
  for (const char* action : {"setproxysettings", "proxysettings", "settings", "advancedsettings", "localstorage"}) {
    ActionResult read = CallAction(action);
    EXPECT_EQ(read.json.find("hunter2"), std::string::npos) << action;
  }
  CallAction("setproxysettings", {{"password", ""}, {"type", "4"}, {"port", "3128"}});
  r = CallAction("proxysettings");
  for (const char* piece : {R"("type": 4)", R"("port": 3128)", R"("has_password": false)"})
    EXPECT_NE(r.json.find(piece), std::string::npos) << piece << " in " << r.json;
}

// A kind or port out of range is refused by name, and nothing of the call is
// stored, the values before it included.
TEST_F(WebActionsSettings, ProxyOutOfRangeChangesNothing) {
  // Each case first stores a known proxy, then sends a new address with one bad value. The error
  // names the bad parameter, and the address sent with it is not stored either.
  struct {
    const char* param;
    const char* value;
  } cases[] = {{"type", "7"}, {"type", "-1"}, {"type", "two"}, {"port", "0"}, {"port", "65536"}, {"port", "80x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    ASSERT_EQ(CallAction("setproxysettings", {{"type", "2"}, {"addr", "kept.example"}, {"port", "3128"}}).status, 200);
    ActionResult r = CallAction("setproxysettings", {{"addr", "changed.example"}, {c.param, c.value}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.reply.get_string("error"), qstring((std::string("'") + c.param + "' value is invalid").c_str()));
    ActionResult read = CallAction("proxysettings");
    for (const char* piece : {R"("type": 2)", R"("addr": "kept.example")", R"("port": 3128)"})
      EXPECT_NE(read.json.find(piece), std::string::npos) << piece << " in " << read.json;
  }
  // An empty kind or port names nothing.
  EXPECT_EQ(CallAction("setproxysettings", {{"type", ""}, {"port", ""}, {"addr", "new.example"}}).status, 200);
  EXPECT_NE(CallAction("proxysettings").json.find(R"("addr": "new.example")"), std::string::npos);
}

// With no name, the reply is a list of named entries. With a name, it gives that setting's type
// and value, and a name that is not an advanced setting gives an empty value.
TEST_F(WebActionsSettings, AdvancedSettingsByName) {
  ActionResult all = CallAction("advancedsettings");
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.reply.find("value")->is_list());
  EXPECT_NE(all.json.find(R"("name": "folder_rescan_interval")"), std::string::npos);

  struct {
    const char* name;
    const char* contains;
  } reads[] = {
      {"folder_rescan_interval", R"("type": "number")"},
      {"lan_encrypt_data", R"("type": "boolean")"},
      {"folder_defaults.known_hosts", R"("type": "string")"},
      {"bind_port", R"("value": "")"},  // not an advanced setting
  };
  for (const auto& c : reads) {
    ActionResult r = CallAction("advancedsettings", {{"name", c.name}});
    EXPECT_NE(r.json.find(c.contains), std::string::npos) << c.name << ": " << r.json;
  }

  // The changes run in order, each from the state the last one left. A bad interval makes the
  // whole call fail, so "lan_encrypt_data" keeps its earlier true. An unknown name is passed over,
  // and the rest of that call is still applied.
  struct {
    ActionParams params;
    uint16_t status;
    int32_t interval;
    bool encrypt;
  } changes[] = {
      {{{"folder_rescan_interval", "abc"}, {"lan_encrypt_data", "false"}}, 500, 600, true},
      {{{"folder_rescan_interval", "300"}, {"lan_encrypt_data", "false"}}, 200, 300, false},
      {{{"lan_encrypt_data", "true"}, {"not_a_setting", "1"}}, 200, 300, true},
  };
  for (const auto& c : changes) {
    ActionResult r = CallAction("setadvancedsettings", c.params);
    EXPECT_EQ(r.status, c.status) << r.json;
    EXPECT_EQ(g_settings.folder_rescan_interval, c.interval);
    EXPECT_EQ(g_settings.lan_encrypt_data, c.encrypt);
  }
}

TEST_F(WebActionsSettings, LocalStorage) {
  // An empty value is refused; a stored value is read back exactly as sent.
  ActionResult empty = CallAction("setlocalstorage", {{"value", ""}});
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.reply.get_string("error"), qstring("'value' parameter is required"));
  EXPECT_EQ(CallAction("setlocalstorage", {{"value", R"({"tab":"devices"})"}}).status, 200);
  ActionResult r = CallAction("localstorage");
  EXPECT_EQ(r.reply.get_string("value"), qstring(R"({"tab":"devices"})"));
}

}  // namespace
