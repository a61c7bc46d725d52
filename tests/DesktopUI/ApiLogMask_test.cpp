// Log masking of the desktop script object's requests, replies and events:
// no key, password, token, folder path or key-carrying link survives in any
// form (JSON with any spacing or escapes, query text, text cut short), and
// what is not secret stays readable.
#include "DesktopUI/ApiLogMask.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/qvlog.h"

namespace {

const char* const kSecrets[] = {"AKEYVALUE1", "hunter2", "tok3n", "/home/ann/Private", "KEYINLINK"};

void expect_clean(const std::string& masked, const std::string& input) {
  for (const char* s : kSecrets) EXPECT_EQ(masked.find(s), std::string::npos) << input << " -> " << masked;
}

}  // namespace

TEST(ApiLogMask, JsonValuesAreMaskedByKeyName) {
  const uint64_t asserts = assert_failed_count();
  const struct {
    const char* json;
    std::vector<const char*> kept;  // texts that must survive
  } rows[] = {
      {R"({"secret":"AKEYVALUE1","name":"docs"})", {"docs", "[secret]"}},
      {R"({ "secretkey" : "AKEYVALUE1" })", {"[secret]"}},
      {R"({"readonlysecret":"AKEYVALUE1","encryptedsecret":"AKEYVALUE1"})", {}},
      {R"({"password":"hunter2","newpwd":"hunter2","oldpwd":"hunter2"})", {"[password]"}},
      {R"({"bootstrap_token":"tok3n","client_token":"tok3n","token":"tok3n"})", {}},
      {R"({"folder":"/home/ann/Private","size":12})", {"[folder]", "12"}},
      {R"({"link":"https://x.example/#f=a&k=KEYINLINK"})", {}},
      {R"({"value":"qvsync://AKEYVALUE1?n=docs"})", {"[url]"}},
      {R"({"help":"https://x.example/share?k=KEYINLINK","doc":"https://x.example/help"})", {"https://x.example/help"}},
      {R"({"folders":[{"secret":"AKEYVALUE1","Password":"hunter2"}],"n":[1,2]})", {"folders"}},
      // An escape inside the key cannot hide it once parsed.
      {R"({"sec\u0072et":"AKEYVALUE1"})", {}},
      // Not JSON: cut short, or not JSON at all.
      {R"({"secret": "AKEYVALUE1)", {"secret"}},
      {R"({"name":"a", "password":"hunter2", "x":)", {"name"}},
      {R"(oops "folder" : "/home/ann/Private" qvsync://AKEYVALUE1)", {"oops"}},
  };
  for (const auto& r : rows) {
    const std::string masked = MaskJsonForLog(r.json);
    expect_clean(masked, r.json);
    for (const char* k : r.kept) EXPECT_NE(masked.find(k), std::string::npos) << r.json << " -> " << masked;
  }
  EXPECT_EQ(std::string(MaskJsonForLog("")), "");
  EXPECT_EQ(assert_failed_count(), asserts);  // text that is not JSON is no fault
}

TEST(ApiLogMask, QueryValuesAreMaskedAndOtherPairsKeptAsSent) {
  const struct {
    const char* query;
    const char* masked;
  } rows[] = {
      {"secret=AKEYVALUE1&name=a%20b", "secret=[secret]&name=a%20b"},
      {"name=x&password=hunter2", "name=x&password=[password]"},
      {"folder=%2Fhome%2Fann%2FPrivate&t=1", "folder=[folder]&t=1"},
      {"newpwd=hunter2&oldpwd=hunter2", "newpwd=[password]&oldpwd=[password]"},
      {"link=qvsync%3A%2F%2FAKEYVALUE1", "link=[url]"},
      {"u=qvsync%3A%2F%2FAKEYVALUE1&x=", "u=[url]&x="},
      {"u=https%3A%2F%2Fx.example%2F%23k%3DKEYINLINK", "u=[url]"},
      {"SecretKey=AKEYVALUE1", "SecretKey=[secret]"},
      {"plain&a=1", "plain&a=1"},
      {"", ""},
  };
  for (const auto& r : rows) {
    const std::string masked = MaskQueryForLog(r.query);
    EXPECT_EQ(masked, r.masked) << r.query;
    expect_clean(masked, r.query);
  }
}
