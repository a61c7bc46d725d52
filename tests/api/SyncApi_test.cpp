// The version-1 method table: the exact names and which of them need the
// session token, the debug-only methods, the error texts, the splitting of
// host lists, the key-kind names, and the debug options as a web client may
// change them (never the update server).
#include "api/SyncApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "http/ApiV1Methods.h"

namespace {

// The twenty names for which ChangesState must report false.
const char* const kReadMethods[] = {
    "get_folders",  "get_folder_hosts",  "get_folder_prefs",
    "get_secrets",  "get_folder_peers",  "get_folder_users",
    "get_files",    "get_identity",      "get_my_devices",
    "get_peerid",   "get_local_storage", "get_md_commands",
    "get_requests", "get_prefs",         "get_os",
    "get_version",  "get_speed",         "get_num_active_torrents",
    "is_syncing",   "get_notifications",
};
// The twenty-six names for which ChangesState must report true.
const char* const kChangingMethods[] = {
    "add_folder",
    "remove_folder",
    "set_folder_hosts",
    "set_folder_prefs",
    "set_folder_path",
    "generate_link",
    "clean_folder",
    "set_user_prefs",
    "set_file_prefs",
    "cancel_downloading",
    "set_stub_ext_for_file",
    "remove_path",
    "set_identity",
    "connect_my_devices",
    "disconnect_my_devices",
    "set_my_devices",
    "add_to_device",
    "remove_from_device",
    "set_remote_device_name",
    "set_local_storage",
    "set_md_commands",
    "approve_request",
    "set_prefs",
    "shutdown",
    "set_debug_options",
    "delete_notification",
};
// These exist only after EnableDebugMethods(true), and from then on both count as changing state.
const char* const kDebugMethods[] = {"debug_create_marketing_notifications", "simulate_unhandled_exception"};

// Builds a dictionary whose values are all strings, the form the method calls here receive; an
// empty list gives an empty dictionary.
BencEntity Params(std::initializer_list<std::pair<const char*, const char*>> items) {
  BencEntity p;
  p.init_dict();
  for (const auto& item : items) p.set_string(item.first, item.second);
  return p;
}

class SyncApiTest : public ::testing::Test {
 protected:
  // As the start-up wiring installs it.
  void SetUp() override { set_api_v1_methods(SyncApi::Methods()); }
  // The registration and the debug switch outlive a test, so each test resets them; otherwise a
  // test that turned the debug methods on would leave them on for the next.
  void TearDown() override {
    SyncApi::Unregister();
    SyncApi::EnableDebugMethods(false);
  }
};

}  // namespace

TEST_F(SyncApiTest, TheTableHoldsExactlyItsMethods) {
  SyncApi::EnableDebugMethods(false);
  // 20 + 26 + 2 = 48: the lists and this total must change together, so adding a name to any list
  // without raising the number fails here.
  EXPECT_EQ(std::size(kReadMethods) + std::size(kChangingMethods) + std::size(kDebugMethods), 48u);
  for (const char* name : kReadMethods) {
    EXPECT_TRUE(SyncApi::HasMethod(name)) << name;
    EXPECT_FALSE(SyncApi::ChangesState(name)) << name;
  }
  for (const char* name : kChangingMethods) {
    EXPECT_TRUE(SyncApi::HasMethod(name)) << name;
    EXPECT_TRUE(SyncApi::ChangesState(name)) << name;
  }
  // Names compare byte by byte: another case, blanks or a prefix name nothing.
  for (const char* name :
       {"GET_FOLDERS", "Get_folders", " get_folders", "get_folders ", "get_", "get", "", "get_unknown", "shutdown\n"}) {
    EXPECT_FALSE(SyncApi::HasMethod(name)) << name;
    EXPECT_FALSE(SyncApi::ChangesState(name)) << name;
    BencEntity params = Params({});
    qstring reply = "untouched";
    // An unknown name returns 1 and writes nothing, so the reply keeps the text it had before the
    // call.
    EXPECT_EQ(SyncApi::CallMethod(name, params, reply), 1) << name;
    EXPECT_EQ(reply, "untouched");
  }
  BencEntity params = Params({});
  qstring reply;
  // A null name also gives 1.
  EXPECT_EQ(SyncApi::CallMethod(nullptr, params, reply), 1);
  // The frame reaches the table through its hook.
  ApiV1Methods installed = api_v1_methods();
  // The hook handed over in SetUp is what api_v1_methods returns, and its state check agrees with
  // ChangesState.
  ASSERT_NE(installed.call, nullptr);
  EXPECT_TRUE(installed.changes_state("set_prefs"));
  EXPECT_FALSE(installed.changes_state("get_prefs"));
}

TEST_F(SyncApiTest, DebugMethodsExistOnlyWithTheDebugSwitch) {
  // With the switch off, the debug names behave like unknown ones: HasMethod is false and
  // CallMethod returns 1.
  SyncApi::EnableDebugMethods(false);
  for (const char* name : kDebugMethods) {
    EXPECT_FALSE(SyncApi::HasMethod(name)) << name;
    BencEntity params = Params({{"json", "[]"}});
    qstring reply;
    EXPECT_EQ(SyncApi::CallMethod(name, params, reply), 1) << name;
  }
  SyncApi::EnableDebugMethods(true);
  for (const char* name : kDebugMethods) {
    EXPECT_TRUE(SyncApi::HasMethod(name)) << name;
    EXPECT_TRUE(SyncApi::ChangesState(name)) << name;
  }
  // Text that is not JSON is invalid; a message without its times and texts
  // is not reported as added.
  BencEntity bad = Params({{"json", "{not json"}});
  qstring reply;
  EXPECT_EQ(SyncApi::CallMethod("debug_create_marketing_notifications", bad, reply), 3);
  BencEntity good = Params({{"json", "[{\"id\": 1}]"}});
  // The two outcomes differ: the call returns 0 because the parameter parsed, and the refusal
  // shows only in the reply's error field.
  EXPECT_EQ(SyncApi::CallMethod("debug_create_marketing_notifications", good, reply), 0);
  EXPECT_EQ(reply, "{ \"error\": 1 }");
}

TEST(SyncApiText, ErrorTextsAndAccessNames) {
  struct Case {
    int code;
    const char* method;
    const char* text;
  };
  const Case cases[] = {
      {1, "x", "Invalid API method name or format."},
      {2, "add_folder", "Specify all the required parameters for add_folder."},
      {2, "", "Specify all the required parameters"},
      {2, nullptr, "Specify all the required parameters"},
      {3, "get_files", "Invalid parameter"},
      {0, "x", "Unknown error"},
      {4, "x", "Unknown error"},
      {-1, "x", "Unknown error"},
  };
  // Code 2 appends " for <method>." only for a non-empty method; an empty or null method gives the
  // bare sentence without a full stop. Codes other than 1, 2 and 3 give "Unknown error".
  for (const Case& c : cases) EXPECT_EQ(SyncApi::ErrorText(c.code, c.method), c.text) << c.code;
  const char* const names[] = {"invalid", "read_write", "read_only", "invite", "encryption", "unknown"};
  // Kinds 0 to 5 map in order onto the names, and -1 also reads "unknown".
  for (int kind = 0; kind < 6; kind++) EXPECT_STREQ(SyncApi::AccessName(kind), names[kind]);
  EXPECT_STREQ(SyncApi::AccessName(-1), "unknown");
}

TEST(SyncApiText, SplitStringKeepsInnerEmptyPiecesAndDropsAnEmptyTail) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},           {"a", {"a"}},      {"a,,b,", {"a", "", "b"}},
      {",", {""}},        {",a", {"", "a"}}, {"a:1,b:2", {"a:1", "b:2"}},
      {"a,,", {"a", ""}},
  };
  // Inner empty pieces are kept, but only one trailing empty piece is dropped: "a,," gives "a" and
  // "", and a lone comma gives one empty piece. Empty input gives none.
  for (const Case& c : cases) {
    std::vector<qstring> out;
    SplitString(c.text, ',', out);
    std::vector<std::string> got(out.begin(), out.end());
    EXPECT_EQ(got, c.pieces) << '"' << c.text << '"';
  }
  // Pieces are appended to what the list holds.
  std::vector<qstring> out = {"x"};
  // "x" stays and "y" is added after it.
  SplitString("y", ',', out);
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(SyncApiTest, DebugOptionsFromAWebClient) {
  SyncApi::EnableDebugMethods(false);
  DebugOptions::create();
  DebugOptions* options = DebugOptions::get();
  ASSERT_NE(options, nullptr);
  const qstring server_before = options->update_server();
  struct Case {
    std::vector<std::pair<const char*, const char*>> params;
    int result;
    uint32_t log_mask;  // expected afterwards
    uint32_t features;
  };
  // "ffff" is refused with 3. "0xffff" is stored as 0xFFEF and "255" as 0xEF, so in both rows bit
  // 0x10 is cleared. In the third row the log mask is already written when "zz" fails, so a bad
  // features mask does not undo it. No parameters gives 2. In the JSON form "f0" ends up as 0xE0.
  const Case cases[] = {
      // Only decimal, 0x hexadecimal and leading-0 octal parse.
      {{{"log_mask", "ffff"}}, 3, 0x80000000u, 0},
      {{{"log_mask", "0xffff"}}, 0, 0xFFEFu, 0},
      {{{"log_mask", "255"}, {"features_mask", "zz"}}, 3, 0xEFu, 0},
      {{{"features_mask", "0x9"}}, 0, 0xEFu, 9},
      {{{"flags", "ff 3"}}, 0, 0xEFu, 3},
      {{}, 2, 0xEFu, 3},
      // The JSON form sets the masks; its update server is not taken.
      {{{"flags", "{\"log_mask\": \"f0\", \"features_mask\": \"1\", \"update_server\": \"http://attacker.example\"}"}},
       0,
       0xE0u,
       1},
      {{{"flags", "{broken"}}, 3, 0xE0u, 1},
  };
  // The rows build on each other: each starts from the masks the row before left, beginning at
  // 0x80000000 and 0, so a refused row shows as an unchanged value.
  options->set_log_mask(0x80000000u);
  options->set_features_mask(0);
  for (const Case& c : cases) {
    BencEntity params;
    params.init_dict();
    for (const auto& p : c.params) params.set_string(p.first, p.second);
    qstring reply;
    int result = SyncApi::CallMethod("set_debug_options", params, reply);
    SCOPED_TRACE(params.to_json_string());
    EXPECT_EQ(result, c.result);
    // Only a successful call has its reply checked. After a failure the reply is not examined.
    if (result == 0) {
      EXPECT_EQ(reply, "{ \"error\": 0 }");
    }
    EXPECT_EQ(options->log_mask(), c.log_mask);
    EXPECT_EQ(options->features_mask(), c.features);
  }
  // No row may change the update server, including the JSON row that names one.
  EXPECT_EQ(options->update_server(), server_before);
}

TEST(SyncApiText, HostListsAreReadWholeOrNotAtAll) {
  struct Case {
    const char* text;
    int result;
    std::vector<std::pair<std::string, int>> hosts;
  };
  // Ports must lie in 1..65535. A port of 0, 65536, -1 or "x" gives 3. A malformed piece gives 2:
  // a missing or empty port, a missing host, an empty inner piece or a stray bracket. A trailing
  // comma is accepted.
  const Case cases[] = {
      {"", 0, {}},      {"a:1,", 0, {{"a", 1}}}, {"a:1,b:65535", 0, {{"a", 1}, {"b", 65535}}},
      {"a:1,b", 2, {}}, {"a:1,,b:2", 2, {}},     {"a:", 2, {}},
      {"a:0", 3, {}},   {"a:65536", 3, {}},      {"a:-1", 3, {}},
      {"a:x", 3, {}},   {":1", 2, {}},           {"a:1,b]:2", 2, {}},
  };
  // Each list starts with a stale entry that no expected result contains, so the list is cleared.
  // On failure it is left empty rather than partly filled.
  for (const Case& c : cases) {
    std::vector<std::pair<qstring, int32_t>> out = {{"stale", 9}};
    EXPECT_EQ(ParseHostList(c.text, out), c.result) << c.text;
    std::vector<std::pair<std::string, int>> got;
    for (const auto& h : out) got.emplace_back(h.first, h.second);
    EXPECT_EQ(got, c.hosts) << c.text;
  }
}
