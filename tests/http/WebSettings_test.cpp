// The settings with the web layer's services installed, as start-up installs
// them: web rows validated by the web layer's rules, a web password kept only
// as a salted hash (never in the settings file), restriction lists that would
// lock out the requester, and the configuration file's web password.
#include "http/WebSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/SettingsTransaction.h"
#include "foundation/hashes.h"
#include "tests/core/sync_config_support.h"
#include "tests/runtime/settings_file_support.h"

namespace {

// A settings fixture with the web layer's services installed for its test.
template <class Base>
class WithWebServices : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    Settings::SetWebServices(http_settings_services());
  }
  void TearDown() override {
    Settings::SetWebServices(SettingsWebServices());
    Base::TearDown();
  }
};

using WebSettingsTest = WithWebServices<SettingsTest>;
using WebSettingsFileTest = WithWebServices<SettingsFileTest>;
using WebSyncConfigTest = WithWebServices<SyncConfigTest>;

}  // namespace

TEST_F(WebSettingsTest, ValidateValueCodes) {
  struct Case {
    const char* name;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"webui.username", "", kSettingOutOfRange},
      {"webui.username", "bob", kSettingOk},
      {"webui.restrict", "", kSettingOk},
      {"webui.restrict", "10.0.0.0/8", kSettingOk},
      {"webui.restrict", "bogus", kSettingNotNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    EXPECT_EQ(Settings::ValidateValue(Settings::FindByName(c.name), c.text, true), c.code);
  }
}

TEST_F(WebSettingsTest, TransactionRecordCodesOfRestrictionLists) {
  SockAddr client = SockAddr::parse("10.1.2.3");
  struct Case {
    const char* value;
    int code;
  };
  const Case cases[] = {
      {"", kRecordAcceptable},
      {"10.0.0.0/8", kRecordAcceptable},
      {"192.168.0.0/16", kRecordLocksOutRequester},
      {"0.0.0.0", kRecordRangeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::unique_ptr<SettingsTransaction> t = SettingsTransaction::Create(SettingsTransaction::kLegacy, true);
    t->Add("webui.restrict", c.value);
    t->Check(&client);
    ASSERT_EQ(t->records().size(), 1u);
    EXPECT_EQ(t->records()[0]->result, c.code);
  }
}

TEST_F(WebSettingsTest, WebPasswordIsStoredAsSaltedHash) {
  set_setting("webui.password", "s3cret");
  EXPECT_STREQ(g_webui_settings.password, "");
  ASSERT_NE(g_webui_settings.salt, nullptr);
  std::string salt = g_webui_settings.salt;
  EXPECT_EQ(salt.size(), 44u);
  ASSERT_EQ(g_webui_settings.hashword.length, 20u);
  SHA1Hasher h;
  h.update(salt.data(), salt.size());
  h.update("s3cret", 6);
  EXPECT_EQ(memcmp(h.finish(), g_webui_settings.hashword.data, 20), 0);

  set_setting("webui.password", "s3cret");
  EXPECT_NE(salt, g_webui_settings.salt);  // a new salt every time
}

TEST_F(WebSettingsFileTest, ClearWebPasswordNeverReachesTheFile) {
  BencodedDict d;
  d.set_string("webui.password", "plain-secret");
  d.set_string("cid", "0123456789abcdefghijklmn");
  write_file(d);
  load();
  // An older file names the device by "cid" only.
  EXPECT_STREQ(g_settings.computer_id, "NDU2Nzg5YWJjZGVm");
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(raw_file().find("plain-secret"), std::string::npos);
  BencEntity back = read_back();
  size_t n = 0;
  EXPECT_NE(back.get_bytes("webui.hashword", &n), nullptr);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(back.get_string("webui.salt").size(), 44u);
  EXPECT_EQ(back.find("webui.password"), nullptr);
}

TEST_F(WebSyncConfigTest, NoEmptyWebPasswordAndNoGuestUnlessConfigured) {
  // A stored password from an earlier run.
  Settings::SetWebPassword("old");
  ASSERT_NE(g_webui_settings.hashword.length, 0u);

  // First run without credentials: nothing to log in with, guest stays off.
  SyncConfig none;
  ASSERT_TRUE(LoadText(none, R"({"agree_to_EULA": "yes"})"));
  none.Apply(true);
  EXPECT_EQ(g_webui_settings.hashword.length, 0u);
  EXPECT_EQ(setting_text("webui.enable_guest"), "0");

  // An empty password is not stored unless the file allows it.
  SyncConfig empty;
  ASSERT_TRUE(LoadText(empty, R"({"webui": {"login": "me", "password": ""}})"));
  empty.Apply(true);
  EXPECT_EQ(g_webui_settings.hashword.length, 0u);
  EXPECT_EQ(setting_text("webui.username"), "me");
  EXPECT_FALSE(SyncConfig::AllowEmptyPassword());

  SyncConfig allowed;
  ASSERT_TRUE(LoadText(allowed, R"({"webui": {"password": "", "allow_empty_password": true}})"));
  allowed.Apply(false);
  EXPECT_NE(g_webui_settings.hashword.length, 0u);
  EXPECT_TRUE(SyncConfig::AllowEmptyPassword());

  SyncConfig given;
  ASSERT_TRUE(LoadText(given, R"({"webui": {"password": "secret",
                                            "allow_empty_password": false}})"));
  given.Apply(false);
  EXPECT_NE(g_webui_settings.hashword.length, 0u);
  // The clear text is never kept.
  EXPECT_TRUE(!g_webui_settings.password || !*g_webui_settings.password);
  EXPECT_FALSE(SyncConfig::AllowEmptyPassword());
}
