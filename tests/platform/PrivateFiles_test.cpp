// Owner-only files: a file is made or tightened to its owner alone, and
// nothing is done through a link, to a pipe or to a folder; a folder's
// files an older version left readable lose the bits of group and others.
#include "platform/PrivateFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// The permission bits of the path (not followed), or -1.
int mode_of(const std::string& path) {
  // Uses lstat, so a link reports its own bits rather than its target's; masking with 07777 drops
  // the file-type bits and keeps permission, setuid, setgid and sticky bits, and a missing path
  // gives -1.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(PrivateFiles, MakesOrTightensARegularFileOnly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string outside = dir / "outside";
  write_file(outside, "another file\n");
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  // Each row gives what lies at the path beforehand, whether MakePrivateFile should report
  // success, and the mode expected afterwards. An empty kind means nothing exists yet; an octal
  // string means a regular file with that mode.
  const struct {
    const char* name;
    const char* kind;  // what lies there before
    bool made;
    // For the link row 0777 is the link's own mode as lstat reports it; the pipe and folder rows
    // keep the modes they were made with.
    int mode;  // afterwards
  } rows[] = {
      {"new", "", true, 0600},         {"readable", "0644", true, 0600},        {"group writes", "0664", true, 0600},
      {"private", "0600", true, 0600}, {"owner only, run", "0700", true, 0700}, {"link", "link", false, 0777},
      {"pipe", "pipe", false, 0644},   {"folder", "folder", false, 0755},
  };
  for (const auto& r : rows) {
    const std::string path = dir / r.name;
    const std::string kind = r.kind;
    if (kind == "link") {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    } else if (kind == "pipe") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (kind == "folder") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (!kind.empty()) {
      write_file(path, "kept\n");
      // Base 8 turns "0644" into the mode value 0644, not decimal 644.
      ASSERT_EQ(chmod(path.c_str(), std::stoi(kind, nullptr, 8)), 0);
    }
    EXPECT_EQ(MakePrivateFile(path.c_str()), r.made) << r.name;
    EXPECT_EQ(mode_of(path), r.mode) << r.name;
    // A tightened file must keep its contents, so making it private must not truncate it.
    if (r.made && !kind.empty()) EXPECT_EQ(read_file(path), "kept\n") << r.name;
  }
  // The link row pointed here, so an unchanged 0644 shows the target was neither followed nor
  // tightened.
  EXPECT_EQ(mode_of(outside), 0644) << "a link is never followed";
  EXPECT_EQ(read_file(outside), "another file\n");
}

TEST(PrivateFiles, AFoldersReadableFilesBecomePrivate) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string folder = dir / "storage";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string outside = dir / "outside";
  write_file(outside, "x");
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  // Three files are left readable at 0644, while "private" is already 0600, to check that the
  // return value counts only what was changed.
  for (const char* name : {"sync.log", "a.db", "sync.pid", "private"}) write_file(folder + "/" + name, "x");
  for (const char* name : {"sync.log", "a.db", "sync.pid"}) ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0644), 0);
  ASSERT_EQ(chmod((folder + "/private").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder + "/icons").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);

  // The 3 matches the three 0644 files; the already-private file, the icons folder and the link
  // are not among them.
  EXPECT_EQ(MakeFolderFilesPrivate(folder.c_str()), 3);
  for (const char* name : {"sync.log", "a.db", "sync.pid", "private"})
    EXPECT_EQ(mode_of(folder + "/" + name), 0600) << name;
  EXPECT_EQ(mode_of(folder + "/icons"), 0755);
  EXPECT_EQ(mode_of(outside), 0644) << "a link is never followed";
  // A folder that does not exist gives -1 rather than 0.
  EXPECT_EQ(MakeFolderFilesPrivate((dir / "none").c_str()), -1);
}

}  // namespace
