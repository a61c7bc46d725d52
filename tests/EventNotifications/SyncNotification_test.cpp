// The click actions of desktop notifications against a recording desktop:
// what each opens (programs recorded, not started; windows recorded), that
// nothing opens before the click, that only web and mail links and existing
// absolute paths are handed on, and that a click after the notification's
// folder has gone does nothing.
#include "EventNotifications/SyncNotification.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventNotifications/NotificationCategories.h"
#include "platform/CommandRunner.h"
#include "platform/Localize.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// What a click reached: "run <argv...>" for a started program, "main" and
// "window <id>" for the interface's windows.
std::vector<std::string> g_opened;

// Installed as the command spawner: it records run followed by the arguments joined by spaces and
// returns true without starting anything.
bool record_command(const std::vector<std::string>& argv) {
  std::string line = "run";
  for (const std::string& a : argv) line += " " + a;
  g_opened.push_back(line);
  return true;
}

// Records the interface windows a click opens, as main or window plus the id, in the same list as
// the commands.
class RecordingWindows : public NotificationWindows {
 public:
  void ShowMainWindow() override { g_opened.push_back("main"); }
  void OpenWindow(const qstring& id) override { g_opened.push_back("window " + std::string(id)); }
};

class ClickTest : public ::testing::Test {
 protected:
  // Every test starts with an empty record, both recording hooks in place, and a report.txt in the
  // temp directory for the path cases.
  void SetUp() override {
    g_opened.clear();
    set_command_spawner(record_command);
    SetNotificationWindows(&windows);
    write_file(dir.path() + "/report.txt", "x");
  }
  // Removes both hooks so that later tests cannot reach this fixture's objects after they are
  // destroyed.
  void TearDown() override {
    set_command_spawner(nullptr);
    SetNotificationWindows(nullptr);
  }

  TempDir dir;
  RecordingWindows windows;
};

using Make = std::function<std::shared_ptr<SyncNotification>(std::weak_ptr<const void> folder)>;

// Each Make builds a notification with one click action around a folder handle, so a test can make
// it with or without a living folder.
Make path(const std::string& p) {
  return [p](std::weak_ptr<const void> f) {
    return std::make_shared<SyncNotificationOpenPath>("File received", "t", "x", qstring(p), 0, f);
  };
}
Make url(const std::string& u) {
  return [u](std::weak_ptr<const void> f) {
    return std::make_shared<SyncNotificationOpenUrl>("Offer", "t", "x", qstring(u), 1, f);
  };
}
Make main_window() {
  return [](std::weak_ptr<const void> f) {
    return std::make_shared<SyncNotificationOpenMainWindow>("Error", "t", "x", "MY_SYNC", 0, f);
  };
}
Make window(const std::string& id) {
  return [id](std::weak_ptr<const void> f) {
    return std::make_shared<SyncNotificationOpenWindow>("Action notifications", "t", "x", qstring(id), 0, f);
  };
}
Make nothing() {
  return [](std::weak_ptr<const void> f) {
    return std::make_shared<SyncNotificationDoNothing>("Key copied", "t", "x", 1, f);
  };
}

}  // namespace

TEST_F(ClickTest, EachActionOpensWhatItNamesAndNothingElse) {
  const std::string d = dir.path();
  struct Case {
    const char* name;
    Make make;
    std::vector<std::string> opened;
  };
  // A file path opens its directory, while a missing, relative or empty path opens nothing. Only
  // https and mail links are handed on, with the scheme matched regardless of case; other schemes,
  // a leading dash and an embedded line break are refused.
  const Case cases[] = {
      {"folder path", path(d), {"run xdg-open " + d}},
      {"file path shows its folder", path(d + "/report.txt"), {"run xdg-open " + d}},
      {"missing path", path(d + "/gone.txt"), {}},
      {"relative path", path("report.txt"), {}},
      {"empty path", path(""), {}},
      {"https link", url("https://example.org/a?b=c"), {"run xdg-open https://example.org/a?b=c"}},
      {"mail link", url("MAILTO:help@example.org"), {"run xdg-open MAILTO:help@example.org"}},
      {"empty link", url(""), {}},
      {"file link", url("file:///etc/passwd"), {}},
      {"script link", url("javascript:alert(1)"), {}},
      {"own scheme", url("qvsync://open?x"), {}},
      {"option-like link", url("--help"), {}},
      {"link with a line break", url("https://example.org/\nfile:///etc"), {}},
      {"main window", main_window(), {"main"}},
      {"window", window("about"), {"window about"}},
      {"window without an identifier", window(""), {}},
      {"nothing", nothing(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_opened.clear();
    // An empty handle ties the notification to no folder, and its click still acts, unlike a
    // handle whose folder was freed.
    std::shared_ptr<SyncNotification> n = c.make({});
    EXPECT_TRUE(g_opened.empty()) << "opened before the click";
    n->Perform();
    EXPECT_EQ(g_opened, c.opened);
  }
}

// With no windows object set, window actions open nothing and do not fail.
TEST_F(ClickTest, WindowActionsDoNothingWithoutAnInterface) {
  SetNotificationWindows(nullptr);
  main_window()({})->Perform();
  window("about")({})->Perform();
  EXPECT_TRUE(g_opened.empty());
}

// For each action, the folder is a shared int that only the loop holds; after reset the handle has
// expired, and Perform records nothing.
TEST_F(ClickTest, AClickAfterTheFolderHasGoneDoesNothing) {
  const Make makes[] = {path(dir.path()), url("https://example.org/"), main_window(), window("about")};
  for (const Make& make : makes) {
    auto folder = std::make_shared<int>(0);
    std::shared_ptr<SyncNotification> n = make(folder);
    g_opened.clear();
    n->Perform();
    // One entry while the folder lives shows that the click works before the check that matters.
    EXPECT_EQ(g_opened.size(), 1u) << "the folder is still there";
    folder.reset();
    g_opened.clear();
    n->Perform();
    EXPECT_TRUE(g_opened.empty());
  }
}

// The localize source returns a translation or nullptr, and nullptr falls back to the English
// text; with no source set, English is used as well.
TEST(NotificationCategories, TextsComeInTheInterfaceLanguage) {
  set_localize_source([](const char* english) -> const char* {
    return std::string(english) == "Access request denied" ? "Demande refusée" : nullptr;
  });
  EXPECT_STREQ(NotificationCategoryText(NotificationCategory::kAccessRequestDenied), "Demande refusée");
  EXPECT_STREQ(NotificationCategoryText(NotificationCategory::kFileReceived), "File received");
  set_localize_source(nullptr);
  EXPECT_STREQ(NotificationCategoryText(NotificationCategory::kError), "Error");
}
