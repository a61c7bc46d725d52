// Links and files opened through the desktop's opener (recorded, not
// started), the dialogs through the headless toolkit and its main-thread
// rule, the command runner's vector, and the file-system size.
#include "platform/DesktopOpen.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CommandRunner.h"
#include "platform/DesktopDialogs.h"
#include "platform/FileSystem.h"
#include "platform/HeadlessToolkit.h"
#include "platform/Localize.h"
#include "tests/common/temp_dir.h"

namespace {

// Every command line handed to the spawner while a Recording is alive, in call order; nothing is
// started.
std::vector<std::vector<std::string>> g_started;

// Records argv and reports success, so callers go on as if the program had started.
bool record(const std::vector<std::string>& argv) {
  g_started.push_back(argv);
  return true;
}

// Clears earlier records and installs record as the spawner; the destructor takes it out again by
// passing nullptr.
struct Recording {
  Recording() {
    g_started.clear();
    set_command_spawner(record);
  }
  ~Recording() { set_command_spawner(nullptr); }
};

// A toolkit whose main thread is one worker thread of its own.
class ThreadedToolkit : public HeadlessToolkit {
 public:
  // True only on the thread that most recently ran work inside RunOnMainThreadAndWait.
  bool OnMainThread() override { return std::this_thread::get_id() == main_; }
  // Work runs on a new thread that marks itself as main first. The join blocks the caller until
  // work returns, which keeps the captured references valid. ran_on_main counts these runs.
  void RunOnMainThreadAndWait(void (*work)(void*), void* context) override {
    std::thread t([&] {
      main_ = std::this_thread::get_id();
      ran_on_main++;
      work(context);
    });
    t.join();
  }
  std::atomic<int> ran_on_main{0};

 private:
  std::thread::id main_;
};

}  // namespace

// Only http and https links, in any letter case, and mailto links go to xdg-open, as the single
// argument after the program name. Other schemes, a space, a line break, a leading "-" or empty
// text return false and start nothing.
TEST(DesktopOpen, OnlyWebAndMailLinksOpen) {
  Recording rec;
  const struct {
    const char* url;
    bool opens;
  } rows[] = {
      {"https://example.org/help", true},   {"HTTP://example.org", true},
      {"mailto:support@example.org", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},       {"qvsync://link", false},
      {"https://example.org/a b", false},   {"https://example.org/\n--help", false},
      {"-https://example.org", false},      {"", false},
  };
  // Clearing per row makes the size check refer to this row's link alone.
  for (const auto& r : rows) {
    g_started.clear();
    EXPECT_EQ(OpenUrl(r.url), r.opens) << r.url;
    if (r.opens) {
      ASSERT_EQ(g_started.size(), 1u);
      EXPECT_EQ(g_started[0], (std::vector<std::string>{"xdg-open", r.url}));
    } else {
      EXPECT_TRUE(g_started.empty()) << r.url;
    }
  }
}

// The file name holds shell characters yet must reach xdg-open unchanged as one argument. Opening
// needs an existing absolute path to a file. Revealing a file opens the folder holding it, and
// revealing a folder opens the folder itself, hence the expected list: file, dir, dir.
TEST(DesktopOpen, FilesAndRevealNeedAnExistingAbsolutePath) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  FILE* f = fopen((dir / "report; rm -rf ~.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string file = dir / "report; rm -rf ~.txt";
  Recording rec;
  EXPECT_TRUE(OpenFileWithDefaultApp(file));
  EXPECT_FALSE(OpenFileWithDefaultApp(dir.path()));  // a folder is no file
  EXPECT_FALSE(OpenFileWithDefaultApp(dir / "missing"));
  EXPECT_FALSE(OpenFileWithDefaultApp("relative.txt"));
  EXPECT_TRUE(RevealInFileBrowser(file));
  EXPECT_TRUE(RevealInFileBrowser(dir.path()));
  EXPECT_FALSE(RevealInFileBrowser(dir / "missing"));
  const std::vector<std::vector<std::string>> want = {
      {"xdg-open", file}, {"xdg-open", dir.path()}, {"xdg-open", dir.path()}};
  EXPECT_EQ(g_started, want);
  EXPECT_FALSE(OpenDateTimePreferences(0));
}

TEST(CommandRunner, ArgumentsReachTheProgramAsGiven) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The shell script receives out as $0 and writes each later argument followed by "|" into it.
  // Through a shell line, the "$(touch …)" argument would create the pwned file and "; x" would
  // run another command.
  const std::string out = dir / "out";
  // The second argument would run a command if it went through a shell line.
  ASSERT_TRUE(RunCommand(
      {"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(touch " + dir.path() + "/pwned)", "; x"}));
  std::string text;
  // Polls up to 500 times at 10 ms, about 5 s, until the output holds at least 20 bytes, so the
  // check does not depend on when the child finishes.
  for (int i = 0; i < 500 && text.size() < 20; i++) {
    usleep(10000);
    FILE* f = fopen(out.c_str(), "r");
    if (!f) continue;
    char buffer[256] = {};
    fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    text = buffer;
  }
  EXPECT_EQ(text, "a b|$(touch " + dir.path() + "/pwned)|; x|");
  EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0);

  // An empty vector, a program that does not exist, and an argument holding a zero byte each
  // return false.
  EXPECT_FALSE(RunCommand({}));
  EXPECT_FALSE(RunCommand({"/no/such/program"}));
  EXPECT_FALSE(RunCommand({"xdg-open", std::string("a\0b", 3)}));
}

// The headless toolkit logs each call as text and answers dialogs with an empty path. A path set
// by ScriptPick answers the next folder dialog instead. The alert's last field is the localized
// "Ok"; the localize source returns nullptr for every other text.
TEST(DesktopDialogs, HeadlessStandInRecordsAndAnswersFailure) {
  HeadlessToolkit toolkit;
  SetDesktopToolkit(&toolkit);
  set_localize_source([](const char* e) -> const char* { return std::string(e) == "Ok" ? "Gut" : nullptr; });
  CopyTextToClipboard("key ABC");
  EXPECT_EQ(BrowseForFolder(), "");
  EXPECT_EQ(BrowseForFile("torrent"), "");
  ShowAlert("Title", "100% done");
  toolkit.ScriptPick("/home/ann/picked");
  EXPECT_EQ(BrowseForFolder(), "/home/ann/picked");
  const std::vector<std::string> want = {"clipboard key ABC", "folder", "file torrent", "alert Title|100% done|Gut",
                                         "folder"};
  EXPECT_EQ(toolkit.Calls(), want);
  // Resets the localize source and toolkit so later tests see neither.
  set_localize_source(nullptr);
  SetDesktopToolkit(nullptr);
}

// Called off the main thread, BrowseForFolder must pass its work through RunOnMainThreadAndWait
// exactly once. The worker must then receive the pick made there.
TEST(DesktopDialogs, WorkerWaitsForTheMainThreadsAnswer) {
  ThreadedToolkit toolkit;
  SetDesktopToolkit(&toolkit);
  toolkit.ScriptPick("/srv/chosen");
  std::string picked;
  std::thread worker([&] { picked = BrowseForFolder(); });
  worker.join();
  EXPECT_EQ(picked, "/srv/chosen");
  EXPECT_EQ(toolkit.ran_on_main, 1);
  SetDesktopToolkit(nullptr);
}

TEST(FileSystemSize, MatchesStatvfs) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct statvfs st;
  ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
  // Total size is f_blocks times f_frsize. Widening to uint64_t before multiplying keeps 32-bit
  // fields from overflowing.
  EXPECT_EQ(GetFileSystemSize(dir.path().c_str()), uint64_t{st.f_blocks} * st.f_frsize);
  EXPECT_GT(GetFileSystemSize(dir.path().c_str()), 0u);
  // A missing path and a null path both give 0.
  EXPECT_EQ(GetFileSystemSize((dir / "missing/x").c_str()), 0u);
  EXPECT_EQ(GetFileSystemSize(nullptr), 0u);
}
