// The advanced settings by name: the read answer (all, one, none), request
// values of each JSON kind as texts, and changes that store everything or,
// when one value is refused, nothing at all with every key's reason.
#include "core/AdvancedSettingsRequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "tests/runtime/settings_support.h"

namespace {

BencEntity Json(const char* text) {
  BencJson json(text, static_cast<int64_t>(strlen(text)));
  EXPECT_EQ(json.last_status(), JsonParser::kOk) << text;
  BencEntity* doc = json.result().list_at(0);
  return doc ? *doc : BencEntity();
}

std::string JsonText(const BencEntity& e) { return std::string(e.to_json_string()); }

}  // namespace

using AdvancedSettingsRequestsTest = SettingsTest;

TEST_F(AdvancedSettingsRequestsTest, ReadAllOneOrNone) {
  set_setting("log_size", "250");
  BencEntity all;
  all.init_dict();
  AdvancedSettingsToJson(nullptr, all);
  ASSERT_NE(all.find("lan_encrypt_data"), nullptr);
  EXPECT_EQ(JsonText(*all.find("lan_encrypt_data")), "{ \"default_value\": true, \"value\": true }");
  EXPECT_EQ(JsonText(*all.find("log_size")), "{ \"default_value\": \"100\", \"value\": \"250\" }");
  // Only advanced rows: "check_update" is not one.
  EXPECT_EQ(all.find("check_update"), nullptr);
  EXPECT_EQ(all.dict_items()->size(),
            static_cast<size_t>(std::count(AdvancedSettingKeyList().begin(), AdvancedSettingKeyList().end(), ',') + 1));

  BencEntity one;
  one.init_dict();
  AdvancedSettingsToJson("disk_low_priority", one);
  EXPECT_EQ(JsonText(one), "{ \"disk_low_priority\": { \"default_value\": false, \"value\": false } }");
  BencEntity none;
  none.init_dict();
  AdvancedSettingsToJson("Log_size", none);  // case matters
  EXPECT_EQ(JsonText(none), "{  }");
}

TEST_F(AdvancedSettingsRequestsTest, RequestValuesAsTexts) {
  const struct {
    const char* json;
    bool readable;
    const char* text;
  } rows[] = {
      {"{\"v\": \"12\"}", true, "12"},
      {"{\"v\": 12}", true, "12"},
      {"{\"v\": -7}", true, "-7"},
      {"{\"v\": 4.0}", true, "4"},
      {"{\"v\": true}", true, "true"},
      {"{\"v\": false}", true, "false"},
      {"{\"v\": 1.5}", false, ""},
      {"{\"v\": null}", false, ""},
      {"{\"v\": [1]}", false, ""},
      {"{\"v\": {\"a\": 1}}", false, ""},
      {"{\"v\": 9007199254740993}", true, "9007199254740993"},
  };
  for (const auto& r : rows) {
    BencEntity e = Json(r.json);
    qstring text;
    ASSERT_NE(e.find("v"), nullptr) << r.json;
    EXPECT_EQ(RequestValueText(*e.find("v"), &text), r.readable) << r.json;
    if (r.readable) {
      EXPECT_EQ(std::string(text), r.text) << r.json;
    }
  }
}

TEST_F(AdvancedSettingsRequestsTest, ChangesStoreEverythingOrNothing) {
  const struct {
    const char* params;
    AdvancedChange outcome;
    const char* answer;    // the typed values, or every key's reason
    const char* log_size;  // afterwards
    const char* disk_low_priority;
  } rows[] = {
      // JSON numbers and booleans are taken as their texts; other names ignored.
      {"{\"log_size\": 200, \"disk_low_priority\": true, \"token\": \"x\"}", AdvancedChange::kStored,
       "{ \"disk_low_priority\": true, \"log_size\": 200 }", "200", "true"},
      {"{\"log_size\": \"300\", \"bind_interface\": \"eth9\"}", AdvancedChange::kStored,
       "{ \"bind_interface\": \"eth9\", \"log_size\": 300 }", "300", "false"},
      // One value out of range: nothing stored, every key named.
      {"{\"log_size\": 400, \"external_port\": 80}", AdvancedChange::kRefused,
       "{ \"external_port\": \"range error\", \"log_size\": \"acceptable\" }", "100", "false"},
      {"{\"disk_low_priority\": \"maybe\", \"log_size\": 5}", AdvancedChange::kRefused,
       "{ \"disk_low_priority\": \"domain error\", \"log_size\": \"acceptable\" }", "100", "false"},
      // A value that stands for no text is refused like any other.
      {"{\"log_size\": [1, 2], \"disk_low_priority\": true}", AdvancedChange::kRefused,
       "{ \"disk_low_priority\": \"acceptable\", \"log_size\": \"other error\" }", "100", "false"},
      // No advanced key at all.
      {"{\"no_such_setting\": 1, \"check_update\": false}", AdvancedChange::kNoneNamed, "", "100", "false"},
  };
  for (const auto& r : rows) {
    Settings::FillTables(nullptr);
    BencEntity out;
    EXPECT_EQ(ChangeAdvancedSettings(Json(r.params), out), r.outcome) << r.params;
    if (r.outcome == AdvancedChange::kNoneNamed)
      EXPECT_EQ(out.type(), BENC_NONE) << r.params;
    else
      EXPECT_EQ(JsonText(out), r.answer) << r.params;
    EXPECT_EQ(setting_text("log_size"), r.log_size) << r.params;
    EXPECT_EQ(setting_text("disk_low_priority"), r.disk_low_priority) << r.params;
    EXPECT_EQ(setting_text("check_update"), "true") << r.params;
  }
  EXPECT_EQ(AdvancedSettingKeyList().substr(0, 1), "'");
  EXPECT_NE(AdvancedSettingKeyList().find("'log_size', 'log_ttl'"), qstring::npos);
}
