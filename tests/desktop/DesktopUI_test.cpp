// The desktop UI object with the recording window maker: the window table of
// an interface folder, the main window's frame across closing and reopening,
// error windows, page events (held until the main window exists, built with
// the JSON writer), the headless run, where everything is off, and the
// process's object, which outlives the process's manager.
#include "desktop/DesktopUI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ApplicationControl.h"
#include "core/SyncManager.h"
#include "foundation/BencJson.h"
#include "http/HtmlUIStorage.h"
#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/desktop/recording_window_maker.h"

namespace {

// The table carries a line comment and a block comment around its JSON, and the tests that load it
// expect table_failed() to be false, so comments in config.json must be accepted. The share
// window's width of 500 comes back as its min_width, and the error entry's "resizeable": false
// reaches the shown window's info.
const char kTable[] = R"(// windows of the test interface
[
  {"id": "main", "html": "index.html", "width": 800, "height": 500},
  /* error pages */
  {"id": "error", "html": "error.html", "width": 400, "height": 200, "resizeable": false},
  {"id": "sharewithsync", "html": "share.html", "width": 500, "height": 400, "topmost": true}
])";

// One DeliverEvent call as recorded. The JSON is copied into a std::string so it is still readable
// after the qstring the UI passed has gone.
struct SentEvent {
  DesktopUIWindow* window;
  int32_t id;
  std::string json;
  bool can_deferred;
};

// Records the events handed to windows' script objects.
class PageRecordingUI : public DesktopUI {
 public:
  using DesktopUI::DesktopUI;
  // Kept in delivery order; the tests read back() for the latest event.
  std::vector<SentEvent> sent;

 protected:
  // Takes the place of handing the event to a script object, so no page is needed. Returning true
  // means the event counts as delivered, so SendEvent's false results come only from DesktopUI's
  // own checks, such as no main window or the headless run.
  bool DeliverEvent(DesktopUIWindow* window, int32_t id, const qstring& json, bool can_deferred) override {
    sent.push_back({window, id, json.c_str(), can_deferred});
    return true;
  }
};

// Exit codes passed to the terminate callback. The lambda captures nothing, so it records here;
// SetUp clears the vector after installing the callback.
std::vector<int32_t> g_terminations;

class DesktopUITest : public ::testing::Test {
 protected:
  // All of g_settings is saved so that TearDown can restore it. gui_run turns the UI on.
  // is_firstrun_window_shown keeps a closed main window from terminating the run until a test
  // clears it. mainWndLocation is zeroed so that no frame is saved and the first main window is
  // centred (x of -1) at the table's size.
  void SetUp() override {
    saved_ = g_settings;
    g_settings.gui_run = true;
    g_settings.is_firstrun_window_shown = true;
    memset(g_settings.mainWndLocation, 0, sizeof g_settings.mainWndLocation);
    // Both files are written before UI() runs Init. A test that needs other files, such as the
    // broken table, overwrites them before its first UI() call.
    write_file(dir_ / "config.json", kTable);
    write_file(dir_ / "index.html", "<html></html>");
    ApplicationControlCalls calls;
    // Closing the main window before the first-run page is done calls terminate; here it only
    // records the code instead of quitting the test process.
    calls.terminate = [](int32_t code, const char*) { g_terminations.push_back(code); };
    set_application_control(calls);
    g_terminations.clear();
  }
  void TearDown() override {
    // The default calls go back before settings are restored, so that a later test does not reach
    // this fixture's callback.
    set_application_control(ApplicationControlCalls());
    g_settings = saved_;
  }

  // A desktop UI over the test folder, its table loaded.
  PageRecordingUI& UI() {
    // The UI is built on first use, so a test can change config.json or gui_run before Init reads
    // them.
    if (!ui_) {
      ui_ = std::make_unique<PageRecordingUI>(nullptr, &storage_);
      ui_->Init(dir_.path().c_str());
    }
    return *ui_;
  }

  // ui_ is declared last, so it is destroyed before storage_, which it points to, and before
  // maker_.
  MainSettings saved_;
  TempDir dir_;
  HtmlUIStorage storage_;
  RecordingWindowMaker maker_;
  std::unique_ptr<PageRecordingUI> ui_;
};

// The value of {"value": ...} JSON, or "(invalid)".
std::string ValueOf(const std::string& json) {
  // A parse failure and a missing member give two different markers, so neither can match an
  // expected text by chance. The parse result is a list whose first item is the root.
  BencJson doc(json.data(), static_cast<int64_t>(json.size()));
  if (doc.last_status() != JsonParser::kOk) return "(invalid)";
  BencEntity* root = doc.result().list_at(0);
  if (!root || !root->is_dict() || !root->find("value")) return "(no value)";
  return root->get_string("value").c_str();
}

}  // namespace

// OpenShareWindow(77) becomes the route "share/77". The page's URL is the UI folder joined with
// the table's html name.
TEST_F(DesktopUITest, OpensTheWindowsTheTableNames) {
  DesktopUI& ui = UI();
  EXPECT_FALSE(ui.table_failed());
  DesktopUIWindow* share = ui.OpenShareWindow(77) ? maker_.last() : nullptr;
  ASSERT_NE(share, nullptr);
  const WindowInfo& info = maker_.shown.back();
  EXPECT_EQ(info.id, "sharewithsync");
  EXPECT_EQ(info.html, dir_.path() + "/share.html") << "the page's URL";
  EXPECT_EQ(info.parameter, R"({ "route": "share/77" })");
  EXPECT_TRUE(info.topmost);
  EXPECT_EQ(info.min_width, 500);

  // Window ids are looked up exactly, so an unknown id and one that differs only in case both open
  // nothing.
  EXPECT_EQ(ui.OpenWindow("nothing", ""), nullptr);
  EXPECT_EQ(ui.OpenWindow("Main", ""), nullptr) << "ids compare exactly";

  // A page outside the table opens with an empty id and takes its minimum size from the size it
  // was given, here 200.
  ASSERT_NE(ui.OpenNewWindow("about.html", "x", 300, 200, true), nullptr);
  EXPECT_EQ(maker_.shown.back().id, "");
  EXPECT_EQ(maker_.shown.back().min_height, 200);

  // UI files are served only from inside the folder: a path that climbs out with ".." is refused,
  // and so is a file that does not exist.
  Vector<uint8_t> bytes;
  EXPECT_TRUE(ui.GetUIFile("index.html", &bytes));
  EXPECT_FALSE(ui.GetUIFile("../config.json", &bytes));
  EXPECT_FALSE(ui.GetUIFile("missing.html", &bytes));
}

TEST_F(DesktopUITest, ABrokenTableOpensNothing) {
  // The entry gives "left" and no size; the whole table is treated as failed, and then no window
  // opens, main included.
  write_file(dir_ / "config.json", R"([{"id": "main", "html": "index.html", "left": 3}])");
  EXPECT_TRUE(UI().table_failed());
  EXPECT_EQ(UI().OpenWindow("main", ""), nullptr);
  EXPECT_FALSE(UI().ShowMainWindow());
  EXPECT_TRUE(maker_.shown.empty());
}

TEST_F(DesktopUITest, TheMainWindowsFrameIsSavedAndRestored) {
  DesktopUI& ui = UI();
  ASSERT_TRUE(ui.ShowMainWindow());
  RecordingWindow* first = maker_.last();
  // The first show has nothing saved in mainWndLocation, so it is centred and takes the table's
  // size. A second show activates the same window instead of making a new one.
  EXPECT_EQ(maker_.shown.back().x, -1) << "nothing saved: centred, the table's size";
  EXPECT_EQ(maker_.shown.back().width, 800);
  EXPECT_TRUE(ui.ShowMainWindow()) << "shown again: brought forward";
  EXPECT_EQ(first->activations(), 1);
  EXPECT_EQ(maker_.windows.size(), 1u);

  // Closing the window stores its frame {120, 80, 1000, 700}, and the next main window opens with
  // exactly those numbers.
  first->set_frame({120, 80, 1000, 700});
  first->Close();
  EXPECT_EQ(ui.main_window(), nullptr);
  EXPECT_TRUE(g_terminations.empty()) << "the first-run page was completed";

  ASSERT_TRUE(ui.ShowMainWindow());
  const WindowInfo& again = maker_.shown.back();
  EXPECT_EQ(again.x, 120);
  EXPECT_EQ(again.y, 80);
  EXPECT_EQ(again.width, 1000);
  EXPECT_EQ(again.height, 700);

  // A frame without a size is not kept.
  maker_.last()->set_frame({5, 5, 0, 300});
  maker_.last()->Close();
  ASSERT_TRUE(ui.ShowMainWindow());
  EXPECT_EQ(maker_.shown.back().width, 1000);

  // Closed before the first-run page was completed: the application quits.
  g_settings.is_firstrun_window_shown = false;
  maker_.last()->Close();
  EXPECT_EQ(g_terminations, std::vector<int32_t>{0});
}

TEST_F(DesktopUITest, AMainWindowThatCannotBeMadeCanBeAskedForAgain) {
  // While refuse is set, the maker fails. The UI remembers no failure, so the next request makes
  // the window.
  maker_.refuse = true;
  EXPECT_FALSE(UI().ShowMainWindow());
  maker_.refuse = false;
  EXPECT_TRUE(UI().ShowMainWindow());

  // From a core thread the window comes later; meanwhile nothing more opens.
  maker_.last()->Close();
  // Off the main thread, the first request posts the creation and returns false. The second
  // request posts nothing more, so RunPosted adds one window: two in all.
  maker_.main_thread = false;
  EXPECT_FALSE(UI().ShowMainWindow());
  EXPECT_FALSE(UI().ShowMainWindow());
  maker_.RunPosted();
  EXPECT_EQ(maker_.windows.size(), 2u);
  EXPECT_EQ(UI().main_window(), maker_.last());
}

TEST_F(DesktopUITest, ErrorWindowsOnePerCode) {
  DesktopUI& ui = UI();
  // The folder goes into the page parameter next to the route "error/400". The table entry makes
  // the window fixed in size.
  ASSERT_TRUE(ui.ShowErrorWindow(400, "/home/a/Sync", ""));
  EXPECT_EQ(maker_.shown.back().id, "error");
  EXPECT_EQ(maker_.shown.back().parameter, R"({ "folder": "/home/a/Sync", "route": "error/400" })");
  EXPECT_FALSE(maker_.shown.back().resizeable);
  RecordingWindow* first = maker_.last();

  // Error windows are kept per code: the same code activates the open window, and a new code opens
  // a second one. The file name's quotes come out escaped in the parameter JSON.
  EXPECT_TRUE(ui.ShowErrorWindow(400, "", "")) << "the open one comes forward";
  EXPECT_EQ(first->activations(), 1);
  ASSERT_TRUE(ui.ShowErrorWindow(410, "", "a \"b\".txt"));
  EXPECT_EQ(maker_.shown.back().parameter, R"({ "file": "a \"b\".txt", "route": "error/410" })");
  EXPECT_EQ(maker_.windows.size(), 2u);

  // A device-list change opens the "error/603" window, the third window.
  ui.OnDeviceListChanged();
  EXPECT_EQ(maker_.shown.back().parameter, R"({ "route": "error/603" })");

  // Once closed, the code opens a new window.
  first->Close();
  // Once the first window is closed, code 400 has no kept window, so a fourth one is made.
  ASSERT_TRUE(ui.ShowErrorWindow(400, "", ""));
  EXPECT_EQ(maker_.windows.size(), 4u);

  // Asked for from a core thread: not kept, so a second request opens another.
  maker_.main_thread = false;
  // Both requests from a core thread post their own window, so RunPosted makes two more: six in
  // all.
  EXPECT_FALSE(ui.ShowErrorWindow(5, "", ""));
  EXPECT_FALSE(ui.ShowErrorWindow(5, "", ""));
  maker_.RunPosted();
  EXPECT_EQ(maker_.windows.size(), 6u);

  maker_.main_thread = true;
  ASSERT_TRUE(ui.ShowMainWindow());
  // CloseAllWindows closes only the windows the UI keeps. That includes the main window opened
  // just above, but not the two made from posts.
  EXPECT_TRUE(ui.CloseAllWindows());
  int open = 0;
  for (const auto& window : maker_.windows) open += window->closed() ? 0 : 1;
  EXPECT_EQ(open, 2) << "the two windows made from a core thread were never kept";
}

TEST_F(DesktopUITest, PageEventsWaitForTheMainWindow) {
  PageRecordingUI& ui = UI();
  // With no main window, the event has nowhere to go and is refused.
  EXPECT_FALSE(ui.SendEvent(30, "{}", false)) << "no main window";

  // The window comes later: only the newest request is delivered.
  maker_.main_thread = false;
  // Both calls return true while the window is still to come, but nothing is delivered yet. After
  // RunPosted, only the Feedback event arrives, with can_deferred set.
  EXPECT_TRUE(ui.ShowPreferences());
  EXPECT_TRUE(ui.ShowFeedback());
  EXPECT_TRUE(ui.sent.empty());
  maker_.RunPosted();
  ASSERT_EQ(ui.sent.size(), 1u);
  EXPECT_EQ(ui.sent[0].window, maker_.last());
  EXPECT_EQ(ui.sent[0].id, DesktopUI::kEventFeedback);
  EXPECT_TRUE(ui.sent[0].can_deferred) << "the page may not have named its callback yet";

  maker_.main_thread = true;
  // With the window open, an event's can_deferred flag passes through unchanged.
  EXPECT_TRUE(ui.SendEvent(30, "{}", false));
  EXPECT_FALSE(ui.sent.back().can_deferred);
  // ShowPreferences on an open main window activates it and sends the event; it makes no second
  // window.
  EXPECT_TRUE(ui.ShowPreferences());
  EXPECT_EQ(ui.sent.back().id, DesktopUI::kEventPreferences);
  EXPECT_EQ(maker_.windows.size(), 1u);
  EXPECT_EQ(maker_.last()->activations(), 1);
}

TEST_F(DesktopUITest, OutsideTextsGiveValidJson) {
  PageRecordingUI& ui = UI();
  // This text carries a quote, a brace, a backslash, a control byte and "</script>". Parsing the
  // event must give back the same text, so none of it can break out of the "value" string.
  const std::string hostile = "qvsync://#k=AAAA\",\"value\":\"evil\"}\\ \x01</script>";
  struct Row {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Row links[] = {
      {"quotes, backslashes and control characters", hostile, hostile},
      {"an unescaped folder name is escaped", "https://link.example/s#f=My Folder&k=1",
       "https://link.example/s#f=My%20Folder&k=1"},
      {"an escaped one stays", "https://link.example/s#f=My%20Folder", "https://link.example/s#f=My%20Folder"},
  };
  // ValueOf parses each event's JSON, so the check holds only if the JSON is valid and the value
  // is exact. A space after "#f=" becomes %20, and an existing %20 is not encoded again.
  for (const Row& row : links) {
    ASSERT_TRUE(ui.OpenLinkInUI(row.text.c_str())) << row.what;
    EXPECT_EQ(ui.sent.back().id, DesktopUI::kEventOpenLink);
    EXPECT_EQ(ValueOf(ui.sent.back().json), row.expected) << row.what << ": " << ui.sent.back().json;
  }
  const std::string path = "/home/a/x\\y \"q\"";
  // The share path is only JSON-escaped: its backslash and quotes come back unchanged.
  ui.SendSharePathEvent(path.c_str());
  EXPECT_EQ(ui.sent.back().id, DesktopUI::kEventSharePath);
  EXPECT_EQ(ValueOf(ui.sent.back().json), path) << "the path unchanged, backslashes too";
}

TEST_F(DesktopUITest, EverythingIsOffInTheHeadlessRun) {
  // gui_run is cleared before UI() builds and initialises the UI, so even the table is not loaded.
  g_settings.gui_run = false;
  PageRecordingUI& ui = UI();
  EXPECT_EQ(ui.FindWindowInfo("main"), nullptr);
  EXPECT_EQ(ui.OpenWindow("main", ""), nullptr);
  EXPECT_EQ(ui.OpenNewWindow("a.html", "", 1, 1, false), nullptr);
  EXPECT_FALSE(ui.ShowMainWindow());
  EXPECT_FALSE(ui.ShowPreferences());
  EXPECT_FALSE(ui.SendEvent(1, "{}", true));
  EXPECT_FALSE(ui.ShowErrorWindow(400, "", ""));
  EXPECT_FALSE(ui.OpenShareWindow(1));
  EXPECT_FALSE(ui.OpenLinkInUI("qvsync://x"));
  // These calls return nothing; the checks below show that they made no window and sent no event.
  ui.SendSharePathEvent("/a");
  ui.OnDeviceListChanged();
  EXPECT_FALSE(ui.CloseAllWindows());
  Vector<uint8_t> bytes;
  EXPECT_FALSE(ui.GetUIFile("index.html", &bytes));
  EXPECT_TRUE(maker_.shown.empty());
  EXPECT_TRUE(ui.sent.empty());
}

// The core's shutdown deletes the process's manager before the graphical
// run closes its windows: the process's object then tells the freed manager
// nothing (the sanitizers report any use of it).
TEST_F(DesktopUITest, AWindowClosedAfterTheManagerWentTellsItNothing) {
  // The manager is created here so that DeleteInstance below has one to delete. GetInstance
  // returns the process's own UI object, not the fixture's ui_.
  SyncManager::Instance();
  DesktopUI* ui = DesktopUI::GetInstance();
  ui->Init(dir_.path().c_str());
  ASSERT_TRUE(ui->ShowMainWindow());
  RecordingWindow* window = maker_.last();
  ASSERT_NE(window, nullptr);
  // The manager is freed while the main window stays open. Closing the window afterwards must
  // still clear main_window.
  SyncManager::DeleteInstance();
  window->Close();
  EXPECT_EQ(ui->main_window(), nullptr);
}
