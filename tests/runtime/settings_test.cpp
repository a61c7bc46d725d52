// Typed access to the settings tables: value and default texts with their
// change marks, changes from numbers and texts (64-bit rows keep every bit),
// validation codes, secrets, the web rows while no web layer is installed,
// changes applied by name, the storage folder and the memory pools following
// their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemoryPool.h"
#include "foundation/bencoding.h"
#include "tests/runtime/settings_support.h"

namespace {

// Looks a row up by name; a misspelled name fails the current test but still hands kNoSetting back
// to the caller.
SettingId id_of(const char* name) {
  SettingId id = Settings::FindByName(name);
  EXPECT_NE(id, kNoSetting) << name;
  return id;
}

// Reads a row's default text, not restricted to visible rows, and frees the returned buffer; a
// null default becomes "<null>" so it can be told apart from an empty one.
std::string default_text(const char* name) {
  char* t = Settings::GetDefaultText(id_of(name), false);
  std::string out = t ? t : "<null>";
  free(t);
  return out;
}

}  // namespace

// SetUp's ResetForTest leaves every row at its default with no file loaded, so these are the
// built-in defaults of numbers, flags, strings and C strings.
TEST_F(SettingsTest, DefaultsAfterFillingWithoutFile) {
  EXPECT_EQ(g_settings.language, -1);
  EXPECT_EQ(g_settings.logger_mask, -1);
  EXPECT_EQ(g_settings.net_diffserv_codepoint, -1);
  EXPECT_EQ(g_settings.conns_per_torrent, 50);
  EXPECT_EQ(g_settings.log_size, 100);
  EXPECT_TRUE(g_settings.check_update);
  EXPECT_EQ(g_settings.isp_primary_dns, "208.67.222.222");
  EXPECT_STREQ(g_webui_settings.username, "admin");
  EXPECT_EQ(g_webui_settings.port, 8888);
  EXPECT_EQ(g_proxy_settings.port, 8080);
  // A C string without a default reads as "".
  EXPECT_EQ(setting_text("proxy.proxy"), "");
  // These rows have no text at all, unlike proxy.proxy above, which reads as an empty string.
  EXPECT_EQ(setting_text("mainWndLocation"), "<null>");
  EXPECT_EQ(setting_text("peer_id"), "<null>");
}

// With `unmarked` false, a value that differs from its default is prefixed with "*"; a value equal
// to the default, or left alone, shows no mark, and isp.fqdn shows none even when set.
TEST_F(SettingsTest, TextsMarkValuesThatDifferFromTheDefault) {
  struct Case {
    const char* name;
    const char* value;  // null: left at the default
    const char* unmarked;
    const char* marked;
  };
  const Case cases[] = {
      {"check_update", nullptr, "true", "true"}, {"check_update", "false", "false", "*false"},
      {"lsd", "true", "true", "*true"},          {"webui.port", "9000", "9000", "*9000"},
      {"language", nullptr, "-1", "-1"},         {"log_size", "5000000000", "5000000000", "*5000000000"},
      {"sync_last_active_tab", "7", "7", "*7"},  {"isp.fqdn", "host.example", "host.example", "host.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the defaults, so the second check_update case does not see the first
    // one's value.
    Settings::ResetForTest();
    if (c.value) set_setting(c.name, c.value);
    EXPECT_EQ(setting_text(c.name, false, true), c.unmarked);
    EXPECT_EQ(setting_text(c.name, false, false), c.marked);
  }
  // The default text ignores the current value: log_size set to 7 still reports "100"; dir_last's
  // default is "" while selfcert has none.
  set_setting("log_size", "7");
  EXPECT_EQ(default_text("log_size"), "100");
  EXPECT_EQ(default_text("check_update"), "true");
  EXPECT_EQ(default_text("webui.guest"), "guest");
  EXPECT_EQ(default_text("dir_last"), "");
  EXPECT_EQ(default_text("selfcert"), "<null>");
}

// With `visible_only` true, secret rows read as "" while ordinary visible rows such as
// proxy.username still read their value.
TEST_F(SettingsTest, VisibleOnlyReadsHideRowsAndSecrets) {
  set_setting("proxy.password", "hunter2");
  set_setting("proxy.username", "me");
  EXPECT_EQ(setting_text("proxy.password", true), "");
  EXPECT_EQ(setting_text("proxy.password", false), "hunter2");
  EXPECT_EQ(setting_text("proxy.username", true), "me");
  // Rows without the visible bit read as "" through the interfaces.
  EXPECT_EQ(setting_text("install_time", true), "");
  // The default text is filtered the same way as the value text.
  char* d = Settings::GetDefaultText(id_of("webui.salt"), true);
  EXPECT_STREQ(d, "");
  free(d);
}

// Cases run in order without a reset. Each sets text and reads it back. "300" on a byte row keeps
// its low byte: 300 - 256 = 44. "abc" on a number row gives 0, and bools accept "TRUE" and "1".
TEST_F(SettingsTest, SetFromNumberTextAndDefault) {
  struct Case {
    const char* name;
    const char* text;
    const char* expect;
  };
  const Case cases[] = {
      {"max_ul_rate", "300000", "300000"},
      {"log_size", "5000000000", "5000000000"},  // every bit of a 64-bit row
      {"log_size", "-9000000000", "-9000000000"},
      {"install_time", "1700000000123", "1700000000123"},
      {"sync_last_active_tab", "300", "44"},  // cut to the byte
      {"lsd", "TRUE", "true"},
      {"lsd", "1", "true"},
      {"check_update", "false", "false"},
      {"check_update", "0", "false"},
      {"max_dl_rate", "abc", "0"},
      {"dir_last", "/some/where", "/some/where"},
      {"upnp.external_ip", "1.2.3.4", "1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    set_setting(c.name, c.text);
    EXPECT_EQ(setting_text(c.name), c.expect);
  }
  // SetFromNumber writes the typed field directly. GetBool gives 0 or 1 for a bool row and -1 for
  // a row that is not a bool.
  Settings::SetFromNumber(id_of("max_ul_rate"), 300);
  EXPECT_EQ(g_settings.max_ul_rate, 300);
  Settings::SetFromNumber(id_of("lsd"), 0);
  EXPECT_EQ(Settings::GetBool(id_of("lsd")), 0);
  EXPECT_EQ(Settings::GetBool(id_of("max_ul_rate")), -1);

  // SetDefault must make the value text match the default text for every kind of row, including C
  // strings whose default is null.
  for (const char* name :
       {"max_ul_rate", "log_size", "check_update", "dir_last", "upnp.external_ip", "webui.username", "tracker_last"}) {
    SCOPED_TRACE(name);
    Settings::SetDefault(id_of(name));
    char* d = Settings::GetDefaultText(id_of(name), false);
    EXPECT_EQ(setting_text(name), d);
    free(d);
  }
  // upnp.external_ip has no default, so after SetDefault its field is a null pointer, not an empty
  // string.
  EXPECT_EQ(g_settings.upnp_external_ip, nullptr);
}

// Rows with similar names write separate fields: setting one leaves the other at its default of
// 60.
TEST_F(SettingsTest, SimilarRowsKeepSeparateFields) {
  set_setting("request_availability_interval", "5");
  EXPECT_EQ(g_settings.reset_file_error_interval, 60);
  set_setting("reset_file_error_interval", "7");
  EXPECT_EQ(g_settings.request_availability_interval, 5);
}

// ValidateValue only returns a code and changes nothing. `from_outside` tightens some checks:
// bind_port 80 is refused from outside, and read-only rows refuse any value from outside.
// external_port takes 0 or 1025 through 65000. max_file_size_for_versioning stops at 2147483647.
TEST_F(SettingsTest, ValidateValueCodes) {
  // dir_autoload is checked against a folder that really exists, so the test needs one.
  TempDir existing;
  struct Case {
    const char* name;
    const char* text;
    bool from_outside;
    int code;
  };
  const Case cases[] = {
      {"bind_port", "1024", false, kSettingOutOfRange},
      {"bind_port", "65000", false, kSettingOk},
      {"bind_port", "abc", false, kSettingNotNumber},
      {"bind_port", "80", true, kSettingOutOfRange},
      {"webui.port", "9000", true, kSettingOk},
      // 0 (the port learned from the router or the tracker) can be set back.
      {"external_port", "0", false, kSettingOk},
      {"external_port", "1", false, kSettingOutOfRange},
      {"external_port", "1025", false, kSettingOk},
      {"external_port", "65001", false, kSettingOutOfRange},
      {"external_port", "x", false, kSettingNotNumber},
      {"install_time", "5", true, kSettingReadOnly},
      {"webui.hashword", "x", true, kSettingReadOnly},
      {"lsd", "TRUE", false, kSettingOk},
      {"lsd", "False", false, kSettingOk},
      {"lsd", "1", false, kSettingOk},
      {"lsd", "yes", false, kSettingNotNumber},
      {"lsd", "01", false, kSettingNotNumber},
      {"max_file_size_for_versioning", "2147483647", false, kSettingOk},
      {"max_file_size_for_versioning", "2147483648", false, kSettingOutOfRange},
      {"max_file_size_for_versioning", "12abc", false, kSettingNotNumber},
      {"log_size", "5000000000", false, kSettingOk},
      {"sync_last_active_tab", "300", false, kSettingOk},  // no range of its own
      {"conns_per_torrent", "0", false, kSettingOutOfRange},
      {"conns_per_torrent", "1", false, kSettingOk},
      {"sched_ul_rate", "-1", false, kSettingOk},
      {"sched_ul_rate", "-2", false, kSettingOutOfRange},
      {"logger_mask", "256", false, kSettingOutOfRange},
      {"gui.update_rate", "99", false, kSettingOutOfRange},
      {"gui.update_rate", "19999", false, kSettingOk},
      {"gui.default_del_action", "4", false, kSettingOutOfRange},
      {"proxy.type", "4", true, kSettingOk},
      {"proxy.type", "5", true, kSettingOutOfRange},
      {"webui.enable", "2", true, kSettingOutOfRange},
      {"dir_autoload", existing.path().c_str(), true, kSettingOk},
      {"dir_autoload", "/no/such/folder", true, kSettingOutOfRange},
      {"isp.fqdn", "anything", true, kSettingOk},
  };
  // The text is quoted in the trace so that an empty or odd value is still visible.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    EXPECT_EQ(Settings::ValidateValue(id_of(c.name), c.text, c.from_outside), c.code);
  }
}

// The first advanced row in table order is rate_limit_local_peers, and every collected row carries
// the advanced bit.
TEST_F(SettingsTest, CollectByFlags) {
  Vector<SettingId> advanced;
  Settings::CollectByFlags(advanced, kSettingAdvanced);
  ASSERT_GT(advanced.size(), 0);
  EXPECT_EQ(advanced[0], Settings::FindByName("rate_limit_local_peers"));
  for (SettingId id : advanced) EXPECT_TRUE(Settings::GetEntry(id)->flags & kSettingAdvanced);
  // The type bits of the mask are ignored.
  Vector<SettingId> none;
  // 0x0F covers only type bits, which the mask ignores, so nothing matches.
  Settings::CollectByFlags(none, 0x0F);
  EXPECT_EQ(none.size(), 0);
  // The outside services' addresses are the configuration file's alone: the
  // interfaces' lists of tunable rows leave them out.
  Vector<SettingId> interfaces, file;
  // The file-only rows appear only when kSettingFileOnly is in the mask, and exactly these four
  // are added: 4 more than the interfaces' list.
  Settings::CollectByFlags(interfaces, kSettingTunable | kSettingAdvanced);
  Settings::CollectByFlags(file, kSettingTunable | kSettingAdvanced | kSettingFileOnly);
  for (const char* name : {"statistics_server", "update_server", "allow_plain_http", "help_center"}) {
    const SettingId id = Settings::FindByName(name);
    EXPECT_TRUE(std::find(interfaces.begin(), interfaces.end(), id) == interfaces.end()) << name;
    EXPECT_TRUE(std::find(file.begin(), file.end(), id) != file.end()) << name;
  }
  EXPECT_EQ(file.size(), interfaces.size() + 4);
}

// An empty SettingsWebServices has no credential maker. The password is dropped with one log line,
// and the web rows refuse any outside value.
TEST_F(SettingsTest, WithoutTheWebLayerNoPasswordIsStoredAndItsRowsRefuseChanges) {
  Settings::SetWebServices(SettingsWebServices());
  set_setting("webui.password", "s3cret");
  EXPECT_STREQ(g_webui_settings.password, "");  // the clear text is never kept
  EXPECT_EQ(g_webui_settings.hashword.length, 0u);
  EXPECT_EQ(count_lines_with(new_log_lines(), "no credential maker installed"), 1);
  EXPECT_EQ(Settings::ValidateValue(Settings::FindByName("webui.username"), "admin", true), kSettingOutOfRange);
  EXPECT_EQ(Settings::ValidateValue(Settings::FindByName("webui.restrict"), "", true), kSettingOutOfRange);
}

TEST_F(SettingsTest, ApplyDictLogsChangesAndHidesSecrets) {
  // The web password goes to the web layer's credential maker (a stand-in
  // here: that layer sits above the settings).
  SettingsWebServices web;
  // The maker fills only the salt, yet the hashword comes out 20 bytes long, so the settings side
  // produces the hash.
  web.make_credential = [](const char*, WebCredential* out) {
    out->salt = "salt";
    return true;
  };
  Settings::SetWebServices(web);
  BencodedDict d;
  d.set_string("proxy.password", "hunter2");
  d.set_string("webui.password", "letmein");
  d.set_int("max_ul_rate", 300);
  d.set_string("lsd", "1");
  // 8888 equals the current value, so this key counts as no change and is never logged.
  d.set_int("webui.port", 8888);  // unchanged
  d.set_string("no.such.key", "1");
  bool changed = false;
  // False while the dict holds an unknown key. The second dict below holds only known keys and
  // gives true; `changed` still reports the rows that did change.
  EXPECT_FALSE(Settings::ApplyDict(d, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(g_settings.max_ul_rate, 300);
  EXPECT_TRUE(g_settings.lsd);
  EXPECT_STREQ(g_proxy_settings.password, "hunter2");
  EXPECT_EQ(g_webui_settings.hashword.length, 20u);

  auto lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "Settings: changed \"max_ul_rate\" from \"0\" to \"300\""), 1);
  EXPECT_EQ(count_lines_with(lines, "Settings: changed \"lsd\" from \"false\" to \"true\""), 1);
  // Secret rows log "***" for both old and new values, and neither clear-text password reaches the
  // log.
  EXPECT_EQ(count_lines_with(lines, "Settings: changed \"proxy.password\" from \"***\" to \"***\""), 1);
  EXPECT_EQ(count_lines_with(lines, "Settings: changed \"webui.password\" from \"***\" to \"***\""), 1);
  EXPECT_EQ(count_lines_with(lines, "Settings: invalid option key name: \"no.such.key\""), 1);
  EXPECT_EQ(count_lines_with(lines, "webui.port"), 0);
  EXPECT_EQ(count_lines_with(lines, "hunter2"), 0);
  EXPECT_EQ(count_lines_with(lines, "letmein"), 0);

  // The same values again change nothing and log nothing.
  BencodedDict again;
  again.set_int("max_ul_rate", 300);
  again.set_string("lsd", "true");
  changed = false;
  EXPECT_TRUE(Settings::ApplyDict(again, &changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(new_log_lines().empty());
}

// The field starts at 0. The first call stores a positive time, and later calls return whatever
// the field holds.
TEST_F(SettingsTest, InstallTimeIsFixedOnFirstUse) {
  EXPECT_EQ(g_settings.install_time, 0);
  int64_t first = Settings::GetInstallTime();
  EXPECT_GT(first, 0);
  g_settings.install_time = 12345;
  EXPECT_EQ(Settings::GetInstallTime(), 12345);
}

// The pool settings are in MiB: "4" gives 4 << 20 = 4194304 bytes.
TEST_F(SettingsTest, PoolLimitsFollowTheirSettingsWhenSet) {
  MemoryPool& send = SyncMemoryPool::Instance().GetSendPool();
  MemoryPool& recv = SyncMemoryPool::Instance().GetRecvPool();
  set_setting("send_buf_size", "4");
  set_setting("recv_buf_size", "2");
  EXPECT_EQ(send.Limit(), 4u << 20);
  EXPECT_EQ(recv.Limit(), 2u << 20);
  // A 500 MiB request is clamped by the pool itself to kMaxLimit.
  Settings::SetFromNumber(id_of("send_buf_size"), 500);  // clamped by the pool
  EXPECT_EQ(send.Limit(), MemoryPool::kMaxLimit);
  Settings::SetDefault(id_of("send_buf_size"));
  Settings::SetDefault(id_of("recv_buf_size"));
  // recv_buf_size's default gives a 128 MiB limit: 128 << 20 bytes.
  EXPECT_EQ(recv.Limit(), 128u << 20);
}
