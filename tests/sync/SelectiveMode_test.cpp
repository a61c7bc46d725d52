// A folder's selective mode switched through the folder: entering keeps
// what is here and turns the rest into placeholders, which stop being
// ignored; a nested folder is refused; leaving wants everything again and
// ignores placeholder files once more. The change is reported to the usage
// statistics.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "files/FilesControllerStrategy.h"
#include "files/SyncFilesController.h"
#include "runtime/SettingsRecords.h"
#include "runtime/UsageReports.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/sync/folder_support.h"

using controller_test::eventually;
using foldertest::FolderFixture;

namespace {

std::map<std::string, int> g_events;

// Refuses every new selective folder as nested in another.
class NestingHost : public foldertest::TestHost {
 public:
  int32_t CheckNewFolder(const char*, const FolderKey*, int32_t, const SyncFolder*, bool) override { return 107; }
};

class SelectiveMode : public FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    g_settings.enable_placeholders = true;
    g_events.clear();
    UsageReportHooks hooks;
    hooks.event = [](const char* category, const char* action) { g_events[std::string(category) + "/" + action]++; };
    set_usage_report_hooks(hooks);
    // A file this device has, and a file only a peer has.
    folder = New(h.root, h.key);
    c = folder->GetFilesController().get();
    ASSERT_NE(c, nullptr);
    write_file(h.Path("here.txt"), "kept here");
    h.Flush();
    ASSERT_TRUE(eventually(h, [&] {
      SyncFileEntry* e = c->GetEntryByPath("here.txt");
      return e && e->IsDownloaded();
    }));
    h.FromPeer(c, {{.path = {"there.pdf"}}});
  }
  void TearDown() override {
    set_usage_report_hooks(UsageReportHooks());
    FolderFixture::TearDown();
  }
  int32_t Switch(bool on) {
    int32_t error;
    {
      CoreLock lock;
      error = folder->SetSelectiveSync(on, 0);
    }
    h.Idle(c);
    return error;
  }
  bool Ignored(const char* name) {
    CoreLock lock;
    return c->GetIgnoreList().Matches(name);
  }

  std::unique_ptr<SyncFolder> folder;
  SyncFilesController* c = nullptr;
};

}  // namespace

TEST_F(SelectiveMode, EnteringKeepsWhatIsHereAndLeavingWantsEverything) {
  ASSERT_TRUE(Ignored("there.pdf.qvsf"));
  ASSERT_EQ(Switch(true), 0);
  EXPECT_TRUE(folder->IsSelectiveSync());
  EXPECT_EQ(read_file(h.Path("here.txt")), "kept here");
  EXPECT_FALSE(file_exists(h.Path("here.txt.qvsd")));
  EXPECT_EQ(read_file(h.Path("there.pdf.qvsf"), "missing"), "");
  EXPECT_FALSE(Ignored("there.pdf.qvsf"));
  {
    CoreLock lock;
    EXPECT_TRUE(c->GetEntryByPath("there.pdf")->HasFlag(SyncFileEntry::kPlaceholder));
    EXPECT_TRUE(c->GetEntryByPath("here.txt")->IsSelectedForDownload());
  }
  // The same mode again changes and reports nothing.
  EXPECT_EQ(Switch(true), 0);
  EXPECT_EQ(g_events["syncSS/changeMode"], 1);

  ASSERT_EQ(Switch(false), 0);
  EXPECT_FALSE(folder->IsSelectiveSync());
  EXPECT_TRUE(Ignored("there.pdf.qvsf"));
  EXPECT_EQ(g_events["syncSS/changeMode"], 2);
  CoreLock lock;
  EXPECT_FALSE(c->GetStrategy()->IsSelective());
  EXPECT_TRUE(c->GetEntryByPath("there.pdf")->IsWantedForDownload());
  EXPECT_EQ(read_file(h.Path("here.txt")), "kept here");
}

TEST_F(SelectiveMode, ANestedFolderIsRefusedAndKeepsItsMode) {
  NestingHost nesting;
  LogCapture log;
  EXPECT_EQ(Switch(true), 107);
  EXPECT_FALSE(folder->IsSelectiveSync());
  EXPECT_EQ(log.Count("Can't set selective sync mode for nested folder, error 107"), 1);
  CoreLock lock;
  EXPECT_FALSE(c->GetStrategy()->IsSelective());
  EXPECT_FALSE(file_exists(h.Path("there.pdf.qvsf")));
}
