// Opening windows through the registered maker: made at once on the main
// thread, handed to the main thread from any other, nothing without a maker.
#include "desktop/WindowMaker.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/desktop/recording_window_maker.h"

namespace {

struct CreatedLog : DesktopUIWindowListener {
  void OnWindowClosed(DesktopUIWindow* window) override { closed.push_back(window); }
  void OnWindowCreated(const qstring& id, DesktopUIWindow* window) override { created.push_back({id, window}); }
  std::vector<std::pair<qstring, DesktopUIWindow*>> created;
  std::vector<DesktopUIWindow*> closed;
};

WindowInfo Info(const char* id) {
  WindowInfo info;
  info.id = id;
  info.html = "qvsyncui://sync/index.html";
  info.width = 640;
  info.height = 480;
  return info;
}

}  // namespace

TEST(WindowMaker, OpensThroughTheMakerOnTheMainThreadOnly) {
  CreatedLog listener;
  EXPECT_EQ(ShowWindowWithInfo(&listener, Info("main")), nullptr) << "no maker, no window";

  RecordingWindowMaker maker;
  DesktopUIWindow* window = ShowWindowWithInfo(&listener, Info("main"));
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(listener.created.size(), 1u);
  EXPECT_EQ(listener.created[0].first, "main");
  EXPECT_EQ(listener.created[0].second, window);

  // From a core thread: nothing now, the same window later on the main thread.
  maker.main_thread = false;
  WindowInfo info = Info("error");
  EXPECT_EQ(ShowWindowWithInfo(&listener, info), nullptr);
  info.id = "changed after the call";
  EXPECT_EQ(maker.windows.size(), 1u);
  maker.RunPosted();
  ASSERT_EQ(maker.windows.size(), 2u);
  EXPECT_EQ(maker.last()->info().id, "error") << "the description was copied";
  ASSERT_EQ(listener.created.size(), 2u);
  EXPECT_EQ(listener.created[1].first, "error");

  // A window that cannot be made is not announced.
  maker.main_thread = true;
  maker.refuse = true;
  EXPECT_EQ(ShowWindowWithInfo(&listener, Info("x")), nullptr);
  EXPECT_EQ(listener.created.size(), 2u);

  maker.windows[0]->Close();
  maker.windows[0]->Close();
  EXPECT_EQ(listener.closed, std::vector<DesktopUIWindow*>{window});
}
