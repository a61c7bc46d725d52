// Removing a folder from synchronisation: without "remove all" the user's
// files (also those that merely look like the index's leftovers) and the
// archive stay, while the identity file, the pattern lists, the index's own
// placeholders and the database go; with it the whole folder goes, but
// nothing a link inside it points to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "files/SyncFilesController.h"
#include "tests/common/fs_support.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

namespace {

bool exists(const std::string& path) { return ModeOf(path) != -1; }

// Cleans the folder up, lets the harness forget the controller and waits
// until it is gone (its database with it).
void remove_folder(Harness& h, std::shared_ptr<SyncFilesController>& c, bool remove_all) {
  std::string db = c->GetDatabasePath().c_str();
  ASSERT_TRUE(exists(db));
  c->Cleanup(remove_all);
  h.controllers.erase(std::find(h.controllers.begin(), h.controllers.end(), c));
  std::weak_ptr<SyncFilesController> gone = c;
  c.reset();
  ASSERT_TRUE(eventually(h, [&] { return gone.expired(); }));
  EXPECT_FALSE(exists(db));
  EXPECT_FALSE(exists(db + "-wal"));
}

}  // namespace

TEST(FilesControllerCleanup, WithoutRemoveAllOnlyWhatTheIndexLeftBehindGoes) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_EQ(mkdir(h.Path("sub").c_str(), 0755), 0);
  write_file(h.Path("keep.txt"), "the user's");
  write_file(h.Path("sub/photo.jpg"), "a photo");
  // Names of the index's leftovers the index never made: the user's own.
  write_file(h.Path("sub/mine.qvs"), "only copy");
  write_file(h.Path("sub/notes.SyncOld"), "only copy");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added keep.txt", "added sub/photo.jpg"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  mkdir(h.Path(".sync/Archive").c_str(), 0755);
  write_file(h.Path(".sync/Archive/old.txt"), "archived");
  std::string placeholder, old_copy;
  {
    CoreLock lock;
    SyncFileEntry* photo = c->GetEntryByPath("sub/photo.jpg");
    photo->SetPlaceholder(true);
    placeholder = photo->GetPlaceholderPath().c_str();
    old_copy = c->GetEntryByPath("keep.txt")->GetOldPath().c_str();
  }
  write_file(placeholder, "");
  write_file(old_copy, "previous version");
  for (const char* f : {".sync/ID", ".sync/IgnoreList", ".sync/StreamsList"}) ASSERT_TRUE(exists(h.Path(f))) << f;

  remove_folder(h, c, false);
  for (const char* kept : {"keep.txt", "sub/photo.jpg", "sub/mine.qvs", "sub/notes.SyncOld", ".sync/Archive/old.txt"})
    EXPECT_TRUE(exists(h.Path(kept))) << kept;
  EXPECT_FALSE(exists(placeholder));
  EXPECT_FALSE(exists(old_copy));
  std::vector<std::string> left;
  for (const char* f : {".sync/ID", ".sync/IgnoreList", ".sync/StreamsList"})
    if (exists(h.Path(f))) left.push_back(f);
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(read_file(h.Path("sub/mine.qvs")), "only copy");
}

TEST(FilesControllerCleanup, RemoveAllDeletesTheFolderButNothingALinkInsidePointsTo) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  TempDir outside;
  write_file(outside / "precious", "outside the folder");
  auto c = h.MakeNew();
  ASSERT_EQ(mkdir(h.Path("sub").c_str(), 0755), 0);
  write_file(h.Path("sub/a.txt"), "a");
  ASSERT_EQ(symlink(outside.path().c_str(), h.Path("sub/out").c_str()), 0);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added sub/a.txt"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));

  remove_folder(h, c, true);
  EXPECT_FALSE(exists(h.root));
  EXPECT_EQ(read_file(outside / "precious"), "outside the folder");
}
