// The file-manager plugin's requests reaching the desktop logic: download,
// remove and stop go straight through; removing from every device asks the
// user on the main loop and removes only on "yes", refuses a second
// question while one is open, and nothing is removed from every device
// without that word.
#include "shell/DesktopExtensionRequests.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/SyncDesktopLogic.h"
#include "platform/HeadlessToolkit.h"
#include "tests/desktop/file_actions_core.h"
#include "tests/tools/extension_link_client.h"

namespace {

using Lines = std::vector<std::string>;

class NoStatus : public ExtensionStatusSource {
 public:
  bool StatusOf(const qstring&, int32_t*) override { return false; }
  std::vector<ExtensionFolder> Folders() override { return {}; }
};

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDesktopToolkit(&toolkit); }
  void TearDown() override { SetDesktopToolkit(nullptr); }

  MainLoopPoster poster() {
    return [this](std::function<void()> work) { queue.push_back(std::move(work)); };
  }
  void RunLoop() {
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  // One message of the plugin, as the link's socket hands it over.
  bool Send(FinderExtensionLinker& linker, const std::string& name, std::vector<std::string> paths) {
    std::string m = ExtensionLinkClient::Message(name, &paths);
    return linker.HandleMessage(m.data(), m.size(), 1000);
  }
  // The questions asked, without their texts' paths.
  Lines Questions() {
    Lines out;
    for (const std::string& call : toolkit.Calls())
      if (call.rfind("ask ", 0) == 0) out.push_back(call);
    return out;
  }

  HeadlessToolkit toolkit;
  FileActionsCore core;
  SyncDesktopLogic logic{&core};
  std::deque<std::function<void()>> queue;
  NoStatus status;
  FinderExtensionLinker linker{&status, [](const char*, const BencEntity*) {}};
};

TEST_F(RequestsTest, DownloadRemoveAndStopReachTheDesktopLogic) {
  DesktopExtensionRequests requests(&logic, poster());
  linker.SetRequests(&requests);
  ASSERT_TRUE(Send(linker, "FeOnExtToDownloadNotification", {"/s/a.txt", "/s/b.txt"}));
  ASSERT_TRUE(Send(linker, "FeOnExtToRemoveNotification", {"/s/c.txt"}));
  ASSERT_TRUE(Send(linker, "FeOnExtToStopNotification", {"/s/d.txt"}));
  EXPECT_EQ(core.Take(), (Lines{"select a.txt", "select b.txt", "remove c.txt", "cancel d.txt"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(requests.StopDownloadingFile("/elsewhere/x"), 404);
  linker.SetRequests(nullptr);
}

TEST_F(RequestsTest, RemovingFromEveryDeviceWaitsForTheUsersYes) {
  struct Case {
    bool yes;
    Lines removed;
  } cases[] = {{false, {}}, {true, {"remove all a.txt", "remove all b.txt"}}};
  for (const Case& c : cases) {
    DesktopExtensionRequests requests(&logic, poster());
    linker.SetRequests(&requests);
    toolkit.ScriptAnswer(c.yes);
    const size_t before = Questions().size();
    ASSERT_TRUE(Send(linker, "FeOnExtToRemoveCompletelyNotification", {"/s/a.txt", "/s/b.txt"}));
    // Asked on the main loop, not on the link's thread.
    EXPECT_EQ(Questions().size(), before);
    EXPECT_TRUE(core.Take().empty());
    RunLoop();
    const Lines asked = Questions();
    ASSERT_EQ(asked.size(), before + 1) << c.yes;
    EXPECT_EQ(asked.back(),
              "ask Remove from all devices?|These items will be deleted from every device that syncs "
              "them:\n/s/a.txt\n/s/b.txt|Remove|Cancel");
    EXPECT_EQ(core.Take(), c.removed) << c.yes;
    // A confirmation is used up by its own removal.
    requests.RemoveSyncFile("/s/a.txt", true);
    EXPECT_TRUE(core.Take().empty());
    linker.SetRequests(nullptr);
  }
}

TEST_F(RequestsTest, NothingGoesFromEveryDeviceWithoutAnOpenQuestionAnswered) {
  DesktopExtensionRequests requests(&logic, poster());
  linker.SetRequests(&requests);
  // Not confirmed: refused; the removal from this device alone goes on.
  requests.RemoveSyncFile("/s/a.txt", true);
  requests.RemoveSyncFile("/s/a.txt", false);
  EXPECT_EQ(core.Take(), Lines{"remove a.txt"});

  // A second request while the first question waits is refused at once;
  // only the first is asked.
  toolkit.ScriptAnswer(true);
  toolkit.ScriptAnswer(true);
  ASSERT_TRUE(Send(linker, "FeOnExtToRemoveCompletelyNotification", {"/s/first"}));
  ASSERT_TRUE(Send(linker, "FeOnExtToRemoveCompletelyNotification", {"/s/second"}));
  RunLoop();
  EXPECT_EQ(Questions().size(), 1u);
  EXPECT_EQ(core.Take(), Lines{"remove all first"});
  // Once answered, the next request is asked again.
  ASSERT_TRUE(Send(linker, "FeOnExtToRemoveCompletelyNotification", {"/s/third"}));
  RunLoop();
  EXPECT_EQ(core.Take(), Lines{"remove all third"});

  // The question of requests that are gone is never asked.
  {
    DesktopExtensionRequests gone(&logic, poster());
    linker.SetRequests(&gone);
    ASSERT_TRUE(Send(linker, "FeOnExtToRemoveCompletelyNotification", {"/s/late"}));
    linker.SetRequests(nullptr);
  }
  RunLoop();
  EXPECT_EQ(Questions().size(), 2u);
  EXPECT_TRUE(core.Take().empty());

  // No main loop: no one to ask, nothing removed.
  DesktopExtensionRequests headless(&logic, nullptr);
  bool answered = true;
  headless.ConfirmRemoveCompletely({"/s/x"}, [&](bool yes) { answered = yes; });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(queue.empty());
}

// Many paths: the question names the first ones and counts the rest.
TEST_F(RequestsTest, TheQuestionNamesTheFirstPathsAndCountsTheRest) {
  DesktopExtensionRequests requests(&logic, poster());
  std::vector<qstring> paths;
  for (int i = 0; i < 25; i++) paths.push_back(("/s/f" + std::to_string(i)).c_str());
  bool answer = true;
  requests.ConfirmRemoveCompletely(paths, [&](bool yes) { answer = yes; });
  RunLoop();
  EXPECT_FALSE(answer);  // the stand-in answers no
  const Lines asked = Questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("\n/s/f9\nand 15 more|"), std::string::npos) << asked[0];
  EXPECT_EQ(asked[0].find("/s/f10"), std::string::npos);
}

}  // namespace
