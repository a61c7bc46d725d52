// Paths beneath a folder root: which paths lie below it, and opening,
// renaming, checking and deleting them without following a link on the way,
// also through the folders one job keeps open.
#include "transfer/RootedHandle.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/common/file_io.h"
#include "tests/common/fs_support.h"

namespace {

using Rooted = ScratchDir;

TEST(PathBelowRoot, OnlyPathsStrictlyInsideTheRootHaveARelativePart) {
  struct Case {
    const char* root;
    const char* path;
    const char* rel;  // null: not below
  };
  const Case cases[] = {
      {"/data/f", "/data/f/a/b", "a/b"},  {"/data/f/", "/data/f/a", "a"},  {"/data/f//", "/data/f/.sync/x", ".sync/x"},
      {"/", "/etc/passwd", "etc/passwd"}, {"/data/f", "/data/f", nullptr}, {"/data/f", "/data/f/", nullptr},
      {"/data/f", "/data/fx/a", nullptr}, {"/data/f", "/data", nullptr},   {"", "/data/f/a", nullptr},
  };
  for (const Case& c : cases) {
    qstring rel;
    bool below = path_below_root(c.root, c.path, &rel);
    EXPECT_EQ(below, c.rel != nullptr) << c.root << " " << c.path;
    if (below && c.rel) {
      EXPECT_EQ(std::string(rel.c_str()), c.rel);
    }
  }
}

TEST_F(Rooted, OpeningRenamingAndCheckingRefuseLinksOnTheWay) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  write_file(outside / "x", "outside");
  ASSERT_EQ(symlink(outside.path().c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "x").c_str(), P("file-link").c_str()), 0);
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  write_file(P("d/own"), "own");
  const qstring root(root_.c_str());
  auto q = [&](const std::string& rel) { return qstring(P(rel).c_str()); };

  EXPECT_LT(open_path_below_root(root, q("link/x"), OPEN_WRITE_JOB, FA_NORMAL), 0);
  EXPECT_LT(open_path_below_root(root, q("file-link"), OPEN_WRITE_JOB, FA_NORMAL), 0);
  EXPECT_LT(open_path_below_root(root, qstring("/elsewhere/x"), OPEN_READ_JOB, FA_NORMAL), 0);
  EXPECT_EQ(errno, EINVAL);
  int fd = open_path_below_root(root, q("d/new"), OPEN_WRITE_JOB, FA_NORMAL);
  EXPECT_GE(fd, 0);
  close(fd);

  EXPECT_NE(rename_below_root(root, q("d/own"), q("link/own")), 0);
  EXPECT_NE(rename_below_root(root, q("link/x"), q("d/x")), 0);
  EXPECT_EQ(rename_below_root(root, q("d/own"), q("d/new")), EEXIST);
  EXPECT_EQ(rename_below_root(root, q("d/own"), q("d/moved")), 0);
  EXPECT_EQ(read_file(P("d/moved")), "own");

  EXPECT_EQ(check_below_root(root, q("d/moved")), 0);
  EXPECT_EQ(check_below_root(root, q("d/missing")), 0);
  EXPECT_EQ(check_below_root(root, q("file-link")), ELOOP);
  EXPECT_NE(check_below_root(root, q("link/x")), 0);
  EXPECT_EQ(read_file(outside / "x"), "outside");

  // A stream's host is checked the same way before its attribute is touched.
  SyncHandlePtr stream = CreateRootedHandle(root, q("link/x/user.tag"), HANDLE_STREAM);
  EXPECT_FALSE(stream->Open(OPEN_WRITE_JOB));
  EXPECT_NE(stream->GetError(), 0);
  stream->Close();
  EXPECT_EQ(GetAttr(outside / "x", "user.tag"), "<none>");
}

TEST_F(Rooted, TreesAreDeletedWithoutDescendingThroughLinks) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  write_file(outside / "x", "outside");
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/sub").c_str(), 0755), 0);
  write_file(P("t/sub/f"), "f");
  ASSERT_EQ(symlink(outside.path().c_str(), P("t/sub/out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), P("link").c_str()), 0);
  const qstring root(root_.c_str());
  auto q = [&](const std::string& rel) { return qstring(P(rel).c_str()); };

  EXPECT_NE(delete_tree_below_root(root, q("link/x")), 0);
  EXPECT_EQ(delete_tree_below_root(root, q("t")), 0);
  EXPECT_EQ(ModeOf(P("t")), -1);
  EXPECT_EQ(delete_tree_below_root(root, q("link")), 0);  // the link itself
  EXPECT_EQ(ModeOf(P("link")), -1);
  EXPECT_EQ(delete_tree_below_root(root, q("missing")), ENOENT);
  EXPECT_EQ(read_file(outside / "x"), "outside");
}

// The folders a job keeps open: each is walked to once, a link at a name in
// it is still refused, and a folder swapped for a link to elsewhere after
// it was opened leads nothing outside the root: the steps stay in the
// folder that was opened; a new walk refuses the link.
TEST_F(Rooted, FoldersKeptOpenStillRefuseLinksAndStayInsideTheRoot) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  write_file(outside / "a.qvs", "outside");
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  write_file(P("d/a.qvs"), "new");
  ASSERT_EQ(symlink((outside / "a.qvs").c_str(), P("d/link.qvs").c_str()), 0);
  auto q = [&](const std::string& rel) { return qstring(P(rel).c_str()); };
  RootedFolders folders{qstring(root_.c_str())};

  EXPECT_EQ(check_below_root(folders, q("d/a.qvs")), 0);
  EXPECT_EQ(check_below_root(folders, q("d/link.qvs")), ELOOP);
  EXPECT_LT(open_path_below_root(folders, q("d/link.qvs"), OPEN_WRITE_JOB, FA_NORMAL), 0);
  EXPECT_EQ(check_below_root(folders, q("d/..")), EINVAL);
  EXPECT_EQ(check_below_root(folders, qstring("/elsewhere/x")), EINVAL);

  // "d" goes aside and a link to the outside folder takes its name.
  ASSERT_EQ(rename(P("d").c_str(), P("d.moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), P("d").c_str()), 0);
  EXPECT_EQ(rename_below_root(folders, q("d/a.qvs"), q("d/a")), 0);
  EXPECT_EQ(delete_below_root(folders, q("d/link.qvs")), 0);
  EXPECT_EQ(read_file(P("d.moved/a")), "new");
  EXPECT_EQ(read_file(outside / "a.qvs"), "outside");
  EXPECT_FALSE(file_exists(outside / "a"));
  RootedFolders fresh{qstring(root_.c_str())};
  EXPECT_NE(check_below_root(fresh, q("d/a.qvs")), 0);
  EXPECT_NE(rename_below_root(fresh, q("d/a.qvs"), q("d/b")), 0);
  EXPECT_EQ(read_file(outside / "a.qvs"), "outside");
}

}  // namespace
