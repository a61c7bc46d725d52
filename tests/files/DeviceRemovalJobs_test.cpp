// Taking content of a selective folder off this device: only what the index
// knows and is unchanged on disk goes (edits not yet scanned, ignored files
// and files the index never saw stay, and with them their folder); the
// strategy hears of a removal only when it happened; placeholders stay
// unless the removal is for all devices; downloaded files are archived, not
// deleted, and an edited one is kept.
#include "files/DeviceRemovalJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "files/SyncFilesController.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

namespace {

// A controller whose folder is in selective mode (the read-write strategy
// stands in for the selective ones this build does not have).
class SelectiveController : public SyncFilesController {
 public:
  void SetSelective(bool on) { selective_ = on; }
};

struct Fixture {
  Fixture() : archive(g_settings.use_synctrash_folder) {
    g_settings.use_synctrash_folder = true;
    h.Start();
    c = std::make_shared<SelectiveController>();
    {
      CoreLock lock;
      c->Init(h.root.c_str(), h.key, false, false, &h.folder, h.journal);
    }
    h.controllers.push_back(c);
  }
  ~Fixture() { g_settings.use_synctrash_folder = archive; }
  // Indexes the files (name → content), then stops watching so that later
  // edits stay unscanned, and turns the folder selective.
  void Index(std::initializer_list<std::pair<const char*, const char*>> files) {
    std::vector<std::string> added;
    for (const auto& [name, content] : files) {
      std::string path = h.Path(name);
      std::string parent = path.substr(0, path.rfind('/'));
      create_directories((parent + "/").c_str());
      write_file(path, content);
      added.push_back(std::string("added ") + name);
    }
    h.Flush();
    ASSERT_TRUE(h.folder.WaitFor(added));
    ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0 && !c->GetCurrentJob(); }));
    CoreLock lock;
    c->StopWatching();
    c->SetSelective(true);
  }
  void Run(BaseEntryJob* job) {
    {
      CoreLock lock;
      c->QueueJob(job);
    }
    ASSERT_TRUE(eventually(h, [&] { return !c->GetCurrentJob() && c->QueuedJobs(1) == 0; }));
  }
  SyncFileEntry* At(const char* path) {
    CoreLock lock;
    return c->GetEntryByPath(path);
  }
  bool Exists(const char* path) { return ModeOf(h.Path(path)) != -1; }

  bool archive;
  entry_test::ThisDevice device;
  Harness h;
  std::shared_ptr<SelectiveController> c;
  LogCapture log;
};

}  // namespace

TEST(RemovePathJob, OnlyKnownUnchangedContentGoesAndTheStrategyHearsOfRemovalsOnly) {
  Fixture f;
  f.Index({{"docs/a.txt", "a"}, {"docs/b.txt", "b"}, {"clean/c.txt", "c"}, {"one.txt", "1"}, {"gone.txt", "g"}});
  write_file(f.h.Path("docs/b.txt"), "edited, not scanned yet");
  write_file(f.h.Path("docs/new.txt"), "never indexed");
  write_file(f.h.Path("docs/Thumbs.db"), "ignored");
  ASSERT_EQ(unlink(f.h.Path("gone.txt").c_str()), 0);

  f.Run(new RemovePathJob(f.At("docs"), false));
  EXPECT_FALSE(f.Exists("docs/a.txt"));
  for (const char* kept : {"docs/b.txt", "docs/new.txt", "docs/Thumbs.db"}) EXPECT_TRUE(f.Exists(kept)) << kept;
  EXPECT_EQ(read_file(f.h.Path("docs/b.txt")), "edited, not scanned yet");
  EXPECT_EQ(f.log.Count("Won't remove \"" + f.h.Path("docs/b.txt") + "\" from this device - it was changed on disk"),
            1);
  EXPECT_TRUE(f.At("docs")->IsSelectedForDownload()) << "not removed: the strategy was not told";

  f.Run(new RemovePathJob(f.At("clean"), false));
  EXPECT_FALSE(f.Exists("clean"));
  EXPECT_FALSE(f.At("clean")->IsSelectedForDownload());
  EXPECT_EQ(f.log.Count("Removed entry \"" + f.h.Path("clean") + "\" from this device"), 1);

  f.Run(new RemovePathJob(f.At("gone.txt"), false));
  EXPECT_EQ(f.log.Count("Not removed entry \"" + f.h.Path("gone.txt") +
                        "\" from this device - entry does not exists anymore"),
            1);

  // For all devices the removal becomes the folder's state.
  f.Run(new RemovePathJob(f.At("one.txt"), true));
  EXPECT_FALSE(f.Exists("one.txt"));
  EXPECT_EQ(f.h.folder.CountOf("removed one.txt"), 1);
}

TEST(RemovePathJob, PlaceholdersStayUnlessForAllDevicesAndOnlySelectiveFoldersRemove) {
  Fixture f;
  f.Index({{"p.txt", "content"}, {"q.txt", "content"}});
  std::string placeholder;
  {
    CoreLock lock;
    SyncFileEntry* p = f.c->GetEntryByPath("p.txt");
    p->SetPlaceholder(true);
    placeholder = p->GetPlaceholderPath().c_str();
  }
  write_file(placeholder, "");
  f.Run(new RemovePathJob(f.At("p.txt"), false));
  EXPECT_NE(ModeOf(placeholder), -1);
  EXPECT_EQ(f.log.Count("Won't remove entry \"" + placeholder + "\" from this device, it is a placeholder"), 1);
  f.Run(new RemovePathJob(f.At("p.txt"), true));
  EXPECT_EQ(ModeOf(placeholder), -1);
  EXPECT_EQ(f.h.folder.CountOf("removed p.txt"), 1);

  {
    CoreLock lock;
    f.c->SetSelective(false);
  }
  f.Run(new RemovePathJob(f.At("q.txt"), true));
  EXPECT_TRUE(f.Exists("q.txt"));
}

TEST(CleanDownloadedFilesJob, UnchangedFilesGoToTheArchiveEditedOnesStay) {
  Fixture f;
  f.Index({{"x.txt", "downloaded"}, {"sub/y.txt", "downloaded too"}});
  write_file(f.h.Path("sub/y.txt"), "edited here");
  {
    CoreLock lock;
    EXPECT_TRUE(f.c->QueueCleanDownloadedFiles());
  }
  ASSERT_TRUE(eventually(f.h, [&] { return f.log.Count("Clean downloaded files job completed") == 1; }));
  EXPECT_FALSE(f.Exists("x.txt"));
  EXPECT_EQ(read_file(f.h.Path(".sync/Archive/x.txt")), "downloaded");
  EXPECT_EQ(read_file(f.h.Path("sub/y.txt")), "edited here");
  EXPECT_EQ(
      f.log.Count("Clean downloaded files job: file \"" + f.h.Path("sub/y.txt") + "\" was changed on disk, keeping it"),
      1);

  // Not selective: nothing is taken.
  write_file(f.h.Path("x.txt"), "downloaded");
  {
    CoreLock lock;
    f.c->SetSelective(false);
  }
  f.Run(new CleanDownloadedFilesJob);
  EXPECT_TRUE(f.Exists("x.txt"));
  EXPECT_EQ(f.log.Count("Clean downloaded files job completed"), 1);
}
