// Preferences: refused settings change nothing and say why, rates reach the
// core's settings only while their limit is on, limits switched off and on
// restore the last rate (also after a restart, through the guarded
// defaults file), the network is re-applied only on a change, and the old
// update default moves into the setting once.
#include "shell/PrefsController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/CheckForUpdateSetting.h"
#include "shell/ShellDefaults.h"
#include "tests/common/file_io.h"
#include "tests/runtime/settings_support.h"

namespace {

int g_applied = 0;
std::vector<std::string> g_changed;

class PrefsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    g_applied = 0;
    g_changed.clear();
    hooks.apply_network = [] { g_applied++; };
    hooks.changed = [](const char* key, void*) { g_changed.push_back(key); };
  }
  std::string defaults_path() { return dir / "shell.dat"; }
  PrefsHooks hooks;
};

}  // namespace

TEST_F(PrefsTest, RefusedPortChangesNothingAndSaysWhy) {
  ShellDefaults defaults(defaults_path().c_str());
  PrefsController prefs(defaults, hooks);
  const std::string before = setting_text("bind_port");
  new_log_lines();
  const struct {
    const char* port;
    bool stored;
  } rows[] = {{"80", false}, {"65001", false}, {"x", false}, {"8181", true}};
  for (const auto& r : rows) {
    qstring error;
    EXPECT_EQ(prefs.SetListeningPort(r.port, &error), r.stored) << r.port;
    EXPECT_EQ(error.empty(), r.stored) << r.port;
    EXPECT_EQ(setting_text("bind_port"), r.stored ? r.port : before) << r.port;
  }
  EXPECT_EQ(prefs.ListeningPort(), "8181");
  EXPECT_EQ(g_applied, 1);
  auto lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "bind_port refused the value 80"), 1);
  EXPECT_EQ(count_lines_with(lines, "bind_port changed to 8181"), 1);
  // The current value again: no transaction, no re-apply.
  EXPECT_TRUE(prefs.SetListeningPort("8181"));
  EXPECT_EQ(g_applied, 1);
  EXPECT_TRUE(prefs.SetUsePortMapping(!prefs.UsePortMapping()));
  EXPECT_EQ(g_applied, 2);
}

TEST_F(PrefsTest, RatesReachTheSettingOnlyWhileTheirLimitIsOn) {
  ShellDefaults defaults(defaults_path().c_str());
  PrefsController prefs(defaults, hooks);
  EXPECT_EQ(prefs.DownloadRate(), "");
  EXPECT_FALSE(prefs.LimitDownloadRate());
  // A rate typed while the limit is off is remembered, not applied.
  ASSERT_TRUE(prefs.SetDownloadRate("250"));
  EXPECT_EQ(setting_text("max_dl_rate"), "0");
  EXPECT_EQ(g_applied, 0);
  EXPECT_EQ(prefs.DownloadRate(), "250");

  ASSERT_TRUE(prefs.SetLimitDownloadRate(true));
  EXPECT_EQ(setting_text("max_dl_rate"), "250");
  ASSERT_TRUE(prefs.SetDownloadRate("300"));
  EXPECT_EQ(setting_text("max_dl_rate"), "300");
  ASSERT_TRUE(prefs.SetLimitDownloadRate(false));
  EXPECT_EQ(setting_text("max_dl_rate"), "0");
  EXPECT_EQ(prefs.DownloadRate(), "300");

  // First switch-on of the upload limit: "1000" is remembered and applied.
  ASSERT_TRUE(prefs.SetLimitUploadRate(true));
  EXPECT_EQ(prefs.UploadRate(), "1000");
  EXPECT_EQ(setting_text("max_ul_rate"), "1000");
  ASSERT_TRUE(prefs.SetLimitUploadRate(false));
  EXPECT_EQ(setting_text("max_ul_rate"), "0");

  // A rate the setting refuses while the limit is on changes nothing.
  ASSERT_TRUE(prefs.SetLimitDownloadRate(true));
  qstring error;
  EXPECT_FALSE(prefs.SetDownloadRate("-5", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(prefs.DownloadRate(), "300");
  EXPECT_EQ(setting_text("max_dl_rate"), "300");
  ASSERT_TRUE(prefs.SetLimitDownloadRate(false));

  // After a restart the limits come back with their last rates.
  ShellDefaults reloaded(defaults_path().c_str());
  ASSERT_TRUE(reloaded.Load());
  PrefsController again(reloaded, hooks);
  EXPECT_FALSE(again.LimitDownloadRate());
  EXPECT_EQ(again.DownloadRate(), "300");
  ASSERT_TRUE(again.SetLimitDownloadRate(true));
  EXPECT_EQ(setting_text("max_dl_rate"), "300");
  ASSERT_TRUE(again.SetLimitUploadRate(true));
  EXPECT_EQ(setting_text("max_ul_rate"), "1000");
}

TEST_F(PrefsTest, UpgradeMovesTheUpdateDefaultOnceAndRefreshAnnouncesEveryKey) {
  ShellDefaults defaults(defaults_path().c_str());
  ASSERT_TRUE(defaults.SetBool("checkForUpdate", false));
  SetCheckForUpdateEnabled(true);
  PrefsController prefs(defaults, hooks);
  prefs.UpgradeConfig();
  EXPECT_FALSE(IsCheckForUpdateEnabled());
  EXPECT_FALSE(defaults.Has("checkForUpdate"));
  SetCheckForUpdateEnabled(true);
  prefs.UpgradeConfig();
  EXPECT_TRUE(IsCheckForUpdateEnabled());

  g_changed.clear();
  prefs.Refresh();
  const std::vector<std::string> order = {"autoStart",         "checkForUpdate",  "showNotifications",
                                          "limitDownloadRate", "limitUploadRate", "usePortMapping",
                                          "uploadRate",        "downloadRate",    "listeningPort"};
  EXPECT_EQ(g_changed, order);
}

TEST_F(PrefsTest, DefaultsFileIsGuardedAndADamagedOneIsKeptAside) {
  {
    ShellDefaults defaults(defaults_path().c_str());
    EXPECT_FALSE(defaults.Load());  // no file yet
    ASSERT_TRUE(defaults.SetText("downloadRate", "42"));
    ASSERT_TRUE(defaults.SetBool("QVSYNC_LOCALIZE_BUILD", true));
  }
  ShellDefaults again(defaults_path().c_str());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetText("downloadRate"), "42");
  EXPECT_TRUE(again.GetBool("QVSYNC_LOCALIZE_BUILD"));
  EXPECT_EQ(again.GetText("QVSYNC_LOCALIZE_BUILD"), "");  // not a text

  // A damaged file and no backups: start empty, keep the bytes aside.
  for (const char* extra : {".new", ".old"}) remove((defaults_path() + extra).c_str());
  write_file(defaults_path(), "d12:downloadRate2:4");
  ShellDefaults damaged(defaults_path().c_str());
  EXPECT_FALSE(damaged.Load());
  EXPECT_FALSE(damaged.Has("downloadRate"));
  EXPECT_TRUE(damaged.SetText("downloadRate", "7"));
  int bad = 0;
  for (const std::string& name : dir.names())
    if (name.rfind("shell.dat", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".bad") == 0) bad++;
  EXPECT_EQ(bad, 1);
}
