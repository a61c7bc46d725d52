// A selective folder without placeholders: nothing unselected exists here.
// Selecting brings the folders down to the entry (each once) and what lies
// below it; a selected file is not selected again; an entry whose disk work
// failed brings its folders again; a local deletion only deselects; a
// placeholder file copied in is ignored, and cancelling does nothing.
#include "files/WebSelectiveStrategies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "runtime/SettingsRecords.h"
#include "runtime/UsageReports.h"
#include "tests/common/log_capture.h"
#include "tests/files/published_folder.h"

namespace {

int g_selected = 0;

class WebSelectiveFolder : public PublishedFolder {
 protected:
  void SetUp() override {
    g_settings.enable_placeholders = false;
    g_selected = 0;
    UsageReportHooks hooks;
    hooks.count = [](const char* key) { g_selected += std::string(key) == "ssfs"; };
    set_usage_report_hooks(hooks);
    Start(family.rw, true);
    h.FromPeer(c, {{.path = {"a"}, .type = SyncFileEntry::kFolder, .perm = 493},
                   {.path = {"a", "b"}, .type = SyncFileEntry::kFolder, .perm = 493},
                   {.path = {"a", "b", "f.txt"}},
                   {.path = {"a", "g.txt"}, .hash = 0x44}});
  }
  void TearDown() override {
    set_usage_report_hooks(UsageReportHooks());
    g_settings.enable_placeholders = true;
  }
  void Select(const char* rel, uint16_t set_flags = 0) {
    {
      CoreLock lock;
      SyncFileEntry* e = Entry(rel);
      ASSERT_NE(e, nullptr) << rel;
      e->SetFlag(set_flags, true);
      EXPECT_TRUE(c->GetStrategy()->SelectForDownload(e));
    }
    h.Idle(c);
  }
  bool Selected(const char* rel) {
    CoreLock lock;
    SyncFileEntry* e = Entry(rel);
    return e && e->IsSelectedForDownload();
  }
  // "Entry "<full path>" is now selected for download" lines of the path.
  static int Selections(const LogCapture& log, const std::string& full_path) {
    return log.Count("Entry \"" + full_path + "\" is now selected for download");
  }
};

}  // namespace

TEST_F(WebSelectiveFolder, SelectingBringsTheFoldersDownToTheEntryOnce) {
  // A new remote folder with files makes nothing here.
  EXPECT_FALSE(file_exists(h.Path("a")));
  EXPECT_FALSE(Selected("a"));
  {
    LogCapture log;
    Select("a/b/f.txt");
    EXPECT_EQ(Selections(log, h.Path("a")), 1);
    EXPECT_EQ(Selections(log, h.Path("a/b")), 1);
    EXPECT_EQ(Selections(log, h.Path("a/b/f.txt")), 1);
  }
  struct stat st;
  EXPECT_EQ(stat(h.Path("a/b").c_str(), &st), 0);
  EXPECT_FALSE(file_exists(h.Path("a/g.txt")));
  EXPECT_EQ(g_selected, 1);
  {
    CoreLock lock;
    EXPECT_TRUE(Entry("a/b/f.txt")->IsWantedForDownload());
    EXPECT_FALSE(Entry("a/g.txt")->IsSelectedForDownload());
  }
  // Again: only the request's own line.
  {
    LogCapture log;
    Select("a/b/f.txt");
    EXPECT_EQ(log.Count("Select for download path: \"" + h.Path("a/b/f.txt") + "\""), 1);
    EXPECT_EQ(log.Count("is now selected for download"), 0);
  }
  EXPECT_EQ(g_selected, 1);
}

TEST_F(WebSelectiveFolder, SelectingAFolderSelectsWhatIsBelowIt) {
  Select("a");
  for (const char* rel : {"a", "a/b", "a/b/f.txt", "a/g.txt"}) EXPECT_TRUE(Selected(rel)) << rel;
  EXPECT_EQ(g_selected, 0);
}

TEST_F(WebSelectiveFolder, AnEntryWhoseDiskWorkFailedBringsItsFoldersAgain) {
  Select("a/b");
  LogCapture log;
  Select("a/b", SyncFileEntry::kFsError);
  EXPECT_EQ(Selections(log, h.Path("a")), 1);
  // Without the error a selected folder's folders are left alone.
  Select("a/b");
  EXPECT_EQ(Selections(log, h.Path("a")), 1);
}

TEST_F(WebSelectiveFolder, ALocalDeletionOnlyDeselectsAndPlaceholdersAndCancelsMeanNothing) {
  Watch({"mine.txt", "x.txt.qvsd"});
  write_file(h.Path("mine.txt"), "a file of this device");
  Settle();
  ASSERT_TRUE(Selected("mine.txt"));
  h.folder.Clear();
  unlink(h.Path("mine.txt").c_str());
  write_file(h.Path("x.txt.qvsd"), "");
  Settle();
  {
    CoreLock lock;
    ASSERT_NE(Entry("mine.txt"), nullptr);
    EXPECT_TRUE(Entry("mine.txt")->IsCreated());
    EXPECT_FALSE(Entry("mine.txt")->IsSelectedForDownload());
    EXPECT_EQ(Entry("x.txt.qvsd"), nullptr);
    EXPECT_EQ(Entry("x.txt"), nullptr);
    EXPECT_TRUE(c->IsPathFiltered(h.Path("x.txt.qvsd").c_str()));
  }
  EXPECT_EQ(h.folder.CountOf("removed mine.txt"), 0);
  EXPECT_TRUE(file_exists(h.Path("x.txt.qvsd")));

  Select("a/b/f.txt");
  {
    CoreLock lock;
    c->GetStrategy()->CancelDownload(Entry("a/b/f.txt"));
  }
  h.Idle(c);
  EXPECT_TRUE(Selected("a/b/f.txt"));
}
