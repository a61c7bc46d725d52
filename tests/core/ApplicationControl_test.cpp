// The application's calls as the interfaces see them: before the start-up
// layer installs them nothing ends, no check starts and no newer version is
// known; once installed each call is reached and its answer passed on.
#include "core/ApplicationControl.h"

#include <gtest/gtest.h>

namespace {

struct Seen {
  int32_t code = -1;
  qstring reason;
  int checks = 0;
};
Seen g_seen;

class ApplicationControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = application_control();
    g_seen = Seen();
  }
  void TearDown() override { set_application_control(saved_); }
  ApplicationControlCalls saved_;
};

}  // namespace

TEST_F(ApplicationControlTest, WithoutTheCallsNothingHappensAndNoVersionIsKnown) {
  set_application_control(ApplicationControlCalls());
  TerminateApplication(3, "bye");
  EXPECT_FALSE(CheckForUpdateNow());
  const NewestVersion newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 0);
  EXPECT_EQ(newest.url, "");
  EXPECT_EQ(newest.message, "");
}

TEST_F(ApplicationControlTest, InstalledCallsAreReachedWithTheirAnswers) {
  ApplicationControlCalls calls;
  calls.terminate = [](int32_t code, const char* reason) {
    g_seen.code = code;
    g_seen.reason = reason;
  };
  calls.check_for_update = [] {
    g_seen.checks++;
    return true;
  };
  calls.newest_version = [] {
    NewestVersion v;
    v.version = 33751100;
    v.url = "https://example.invalid/dl";
    v.message = "A new version";
    return v;
  };
  set_application_control(calls);
  TerminateApplication(3, nullptr);
  EXPECT_EQ(g_seen.code, 3);
  EXPECT_EQ(g_seen.reason, "");
  EXPECT_TRUE(CheckForUpdateNow());
  EXPECT_EQ(g_seen.checks, 1);
  const NewestVersion newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 33751100);
  EXPECT_EQ(newest.url, "https://example.invalid/dl");
  EXPECT_EQ(newest.message, "A new version");
}
