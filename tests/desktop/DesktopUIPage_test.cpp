// The desktop UI object's page events reach the main window's script object:
// an event sent while the window opens waits there until the page names its
// callback; one sent to an open window that may not wait is dropped until
// then, and reaches the page after it.
#include <gtest/gtest.h>

#include "desktop/DesktopUI.h"
#include "desktop/JSSyncApiIDispatch.h"
#include "http/HtmlUIStorage.h"
#include "tests/DesktopUI/action_core.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/desktop/page_harness.h"
#include "tests/desktop/recording_window_maker.h"

namespace {

class DesktopUIPage : public ActionCoreTest {
 protected:
  void SetUp() override {
    ActionCoreTest::SetUp();
    g_settings.gui_run = true;
    write_file(ui_dir_ / "config.json", R"([{"id": "main", "html": "index.html", "width": 800, "height": 500}])");
    object = new JSSyncApiIDispatch(&page_window);
    maker.js_api = object;
  }
  void TearDown() override {
    object->Detach();
    EXPECT_EQ(object->Release(), 0);
    g_settings.gui_run = false;
    ActionCoreTest::TearDown();
  }

  TempDir ui_dir_;
  HtmlUIStorage storage;
  RecordingWindowMaker maker;
  RecordingDelegate page_window;
  JSSyncApiIDispatch* object = nullptr;
};

TEST_F(DesktopUIPage, EventsReachTheMainWindowsScriptObject) {
  DesktopUI ui(nullptr, &storage);
  ui.Init(ui_dir_.path().c_str());
  ASSERT_TRUE(ui.ShowPreferences());
  ASSERT_NE(ui.main_window(), nullptr);
  EXPECT_EQ(ui.main_window()->GetJsApi(), object);
  EXPECT_FALSE(ui.SendEvent(30, R"({"value": 1})", false)) << "no callback yet: an event that may not wait is lost";
  EXPECT_TRUE(page_window.calls.empty());

  PageHarness page(object);
  auto args = PageObject::Make();
  args->Set("functionname", "onQvEvent");
  ASSERT_EQ(page.Call("setcallback", args.get()).code, kOleOk);
  ASSERT_EQ(page_window.calls.size(), 1u);
  EXPECT_EQ(page_window.calls[0].id, DesktopUI::kEventPreferences);

  EXPECT_TRUE(ui.SendEvent(31, R"({"value": 2})", false));
  ASSERT_EQ(page_window.calls.size(), 2u);
  EXPECT_EQ(page_window.calls[1].id, 31);
  EXPECT_EQ(page_window.calls[1].text, R"({"value": 2})");
  ui.CloseAllWindows();
}

}  // namespace
