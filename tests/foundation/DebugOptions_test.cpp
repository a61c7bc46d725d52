// Tests of the debug options: "debug.txt" in its two forms, the environment
// variables, and the five-second re-read.
#include "foundation/DebugOptions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "tests/foundation/log_test_support.h"

namespace {

// Fixture that clears SYNCDEBUGLOG and SYNCFEATURES before and after each test, so a value left in
// the environment by one test or by the shell running the suite cannot change the masks another
// test reads; `dir` comes from LogTest.
class DebugOptionsTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    unsetenv("SYNCDEBUGLOG");
    unsetenv("SYNCFEATURES");
  }
  void TearDown() override {
    unsetenv("SYNCDEBUGLOG");
    unsetenv("SYNCFEATURES");
    LogTest::TearDown();
  }
  DebugOptions& options() { return *DebugOptions::get(); }
  std::string debug_txt() { return dir.file("debug.txt"); }
  // Sets both access and modification time to `seconds`, so the reload test controls the mtime the
  // options compare against, whenever the file was actually written.
  void set_mtime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(DebugOptionsTest, DebugTxtSetsTheMasks) {
  struct Case {
    const char* name;
    bool present;
    std::string content;
    uint32_t log_mask;
    uint32_t features;
    std::string file_after;  // empty: unchanged
  };
  // 129 bytes is one more than the 128 the file may hold, so this case falls back the same way a
  // missing file does.
  const std::string oversized(129, '1');
  // A missing, empty or over-long file gives all bits but 0x10 and is rewritten as
  // "FFFFFFFF\n0\n"; JSON with no usable log_mask gives 0x80000000.
  const Case cases[] = {
      {"missing file: everything on, file written", false, "", 0xFFFFFFEF, 0, "FFFFFFFF\n0\n"},
      {"empty file", true, "", 0xFFFFFFEF, 0, "FFFFFFFF\n0\n"},
      {"longer than 128 bytes", true, oversized, 0xFFFFFFEF, 0, "FFFFFFFF\n0\n"},
      {"two numbers", true, "8000\n2\n", 0x8000, 2, ""},
      {"bit 0x10 is always cleared", true, "FFFF 0", 0xFFEF, 0, ""},
      {"one number", true, "20", 0x20, 0, ""},
      {"JSON", true, R"({"log_mask": "2000", "features_mask": "1f"})", 0x2000, 0x1F, ""},
      {"JSON with an empty mask", true, R"({"log_mask": ""})", 0x80000000, 0, ""},
      {"JSON without keys", true, "{}", 0x80000000, 0, ""},
  };
  // Each pass removes the file and presets the mask to 0x1234, so the result can only come from
  // this load_file and not from an earlier case.
  for (const Case& c : cases) {
    unlink(debug_txt().c_str());
    if (c.present) write_file(debug_txt(), c.content);
    options().set_log_mask(0x1234);
    options().load_file();
    EXPECT_EQ(options().log_mask(), c.log_mask) << c.name;
    EXPECT_EQ(options().features_mask(), c.features) << c.name;
    // The fallback cases must find the rewritten defaults; every other case must find its file
    // exactly as it was written.
    EXPECT_EQ(read_file(debug_txt()), c.file_after.empty() ? c.content : c.file_after) << c.name;
  }
}

// A truncated JSON object leaves both masks as the test set them, instead of falling back to the
// defaults used for an empty file.
TEST_F(DebugOptionsTest, UnparsableJsonChangesNothing) {
  options().set_log_mask(0x4000);
  options().set_features_mask(3);
  write_file(debug_txt(), "{\"log_mask\": ");
  options().load_file();
  EXPECT_EQ(options().log_mask(), 0x4000u);
  EXPECT_EQ(options().features_mask(), 3u);
}

TEST_F(DebugOptionsTest, JsonCarriesTheOverrides) {
  write_file(debug_txt(), R"({"log_mask": "20", "update_server": "https://updates.example/cfu",
                              "notifications_time_adj": 1000})");
  options().load_file();
  EXPECT_EQ(options().log_mask(), 0x20u);
  // After this load the peer connection trace reads 0xFFFFFFFF; after the second load, whose JSON
  // has no update_server and a negative adjustment, it reads 0, the notifications time is the
  // seconds clock and the update server override is gone.
  EXPECT_EQ(get_peer_connection_trace(), 0xFFFFFFFFu);
  EXPECT_EQ(get_notifications_time(), 1000);  // the time itself, not clock + 1000
  EXPECT_EQ(get_update_server(), "https://updates.example/cfu");

  write_file(debug_txt(), R"({"log_mask": "8000", "notifications_time_adj": -5})");
  options().load_file();
  EXPECT_EQ(get_peer_connection_trace(), 0u);
  EXPECT_EQ(get_notifications_time(), seconds_clock());
  EXPECT_NE(get_update_server(), "https://updates.example/cfu");
}

// The debug option wins over the setting; neither set gives no server. A
// plain-http base is used only for this machine or when plain http is
// allowed, and a refused base is not used at all.
TEST_F(DebugOptionsTest, UpdateServerFromOptionOrSetting) {
  // Static so that the capture-less lambda given as the reader can see it; each case assigns it
  // before get_update_server is called.
  static std::string setting;
  foundation_settings::set_update_server_reader([] { return qstring(setting.c_str()); });
  const struct {
    const char* option;
    const char* setting;
    bool plain_allowed;
    const char* expected;
  } cases[] = {
      {"", "", false, ""},
      {"", "https://updates.example", false, "https://updates.example"},
      {"https://override.example", "https://updates.example", false, "https://override.example"},
      {"", "http://127.0.0.1:8080/up", false, "http://127.0.0.1:8080/up"},
      {"", "http://updates.example", false, ""},
      {"http://updates.example", "https://updates.example", false, ""},
      {"", "http://updates.example", true, "http://updates.example"},
      {"", "gopher://updates.example", true, ""},
  };
  // Each case sets the option through apply, then the setting and the plain-http permission;
  // get_update_server is read only after all three are in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.setting);
    options().apply((std::string(R"({"update_server": ")") + c.option + "\"}").c_str());
    setting = c.setting;
    foundation_settings::set_allow_plain_http(c.plain_allowed);
    EXPECT_EQ(std::string(get_update_server().c_str()), c.expected);
  }
  // Restores the global settings and clears the option, so later tests see no update-server
  // override.
  foundation_settings::set_allow_plain_http(false);
  foundation_settings::set_update_server_reader(nullptr);
  options().apply("{}");
}

// SYNCDEBUGLOG overrides the file's FFFF and leaves the file as it was; once the variable is
// unset, load_from_env falls back to the file, and 0xFFFF loses bit 0x10 to give 0xFFEF.
TEST_F(DebugOptionsTest, EnvironmentWinsOverTheFile) {
  write_file(debug_txt(), "FFFF\n0\n");
  setenv("SYNCDEBUGLOG", "8000", 1);
  options().load_from_env();
  EXPECT_EQ(options().log_mask(), 0x8000u);
  EXPECT_EQ(options().features_mask(), 0u);
  EXPECT_EQ(read_file(debug_txt()), "FFFF\n0\n");

  setenv("SYNCFEATURES", "21", 1);
  options().load_from_env();
  EXPECT_EQ(options().features_mask(), 0x21u);

  unsetenv("SYNCDEBUGLOG");
  options().load_from_env();
  EXPECT_EQ(options().log_mask(), 0xFFEFu);
}

// The log line shows 8010 as it was passed in, although the stored mask is 0x8000 because bit 0x10
// is cleared.
TEST_F(DebugOptionsTest, MaskLineShowsTheValuePassedIn) {
  ASSERT_TRUE(log_open(dir.path().c_str(), "sync.log"));
  options().set_log_mask(0x8010);
  EXPECT_EQ(options().log_mask(), 0x8000u);
  EXPECT_NE(read_file(dir.file("sync.log")).find("Debug log mask has been set to 8010"), std::string::npos);
}

// Trace: 2000000001 is not a five-second mark, so nothing is read; adding 4 gives 2000000005, the
// first mark, and the file is read. Each later read needs both a mark and an mtime that differs
// from the last one seen.
TEST_F(DebugOptionsTest, ChangedFileIsPickedUpOnTheFiveSecondRule) {
  FakeClock clock;
  clock.set_wall_seconds(2000000001);  // not a multiple of 5
  write_file(debug_txt(), "100\n0\n");
  set_mtime(debug_txt(), 1000);
  options().set_log_mask(0x1);
  options().reload();
  EXPECT_EQ(options().log_mask(), 0x1u);  // not looked at between the 5-second marks

  clock.advance_seconds(4);  // ...005
  options().reload();
  EXPECT_EQ(options().log_mask(), 0x100u);  // the first check reads the file

  write_file(debug_txt(), "200\n0\n");
  set_mtime(debug_txt(), 1000);  // same time: not read again
  // 2000000010 is a mark, but the mtime still equals the one read at 2000000005.
  clock.advance_seconds(5);
  options().reload();
  EXPECT_EQ(options().log_mask(), 0x100u);

  set_mtime(debug_txt(), 2000);
  // 2000000011 falls between marks, so the new mtime is not seen until 2000000015.
  clock.advance_seconds(1);
  options().reload();
  EXPECT_EQ(options().log_mask(), 0x100u);
  clock.advance_seconds(4);
  options().reload();
  EXPECT_EQ(options().log_mask(), 0x200u);

  // With a log mask of 0 the file is never read again.
  options().set_log_mask(0);
  set_mtime(debug_txt(), 3000);
  clock.advance_seconds(5);
  options().reload();
  EXPECT_EQ(options().log_mask(), 0u);
}

// set_verbose(true) gives all 32 bits, including 0x10, which the file and set_log_mask paths
// clear; false drops the mask to 0x80000000, which is_debug_logging treats as off. save_file
// writes the two masks as hex lines.
TEST_F(DebugOptionsTest, VerboseAndQueries) {
  options().set_verbose(true);
  EXPECT_EQ(options().log_mask(), 0xFFFFFFFFu);
  EXPECT_TRUE(options().is_debug_logging());
  EXPECT_TRUE(options().is_log_enabled(0x10));
  options().set_verbose(false);
  EXPECT_EQ(options().log_mask(), 0x80000000u);
  EXPECT_FALSE(options().is_debug_logging());
  options().set_features_mask(0x4);
  EXPECT_TRUE(options().is_feature_enabled(0x4));
  EXPECT_FALSE(options().is_feature_enabled(0x8));
  options().save_file();
  EXPECT_EQ(read_file(debug_txt()), "80000000\n4\n");
}

}  // namespace
