// Whole-file writes, exact reads and writes, sizes, directory creation, and
// the opens of the core's own files that refuse links, pipes and folders.
#include "foundation/FileUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/FileGuard.h"
#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(FileUtil, SaveFileCreatesWithPrivateOrSharedModeMinusUmask) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    mode_t umask_value;
    bool shared;
    mode_t mode;
  };
  const Case cases[] = {{022, false, 0600}, {022, true, 0644}, {077, true, 0600}, {0, true, 0644}};
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir / ("f" + std::to_string(n++));
    mode_t old = umask(c.umask_value);
    bool ok = c.shared ? save_file_attr(path.c_str(), "abc", 3) : save_file(path.c_str(), "abc", 3);
    umask(old);
    EXPECT_TRUE(ok);
    EXPECT_EQ(mode_of(path), c.mode) << n;
  }
  // Replacing: the old, longer content is gone.
  std::string path = dir / "f0";
  ASSERT_TRUE(save_file(path.c_str(), "x", 1));
  EXPECT_EQ(read_file(path), "x");
  ASSERT_TRUE(save_file(path.c_str(), nullptr, 0));
  EXPECT_EQ(read_file(path), "");
  EXPECT_FALSE(save_file((dir / "missing/f").c_str(), "x", 1));
}

TEST(FileUtil, ExactReadsAndWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(write_exact(fds[1], "hello", 5), 0);
  close(fds[1]);
  char buf[8];
  EXPECT_EQ(read_exact(fds[0], buf, 3), 0);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(read_exact(fds[0], buf, 3), 2);  // only two bytes were left
  close(fds[0]);

  EXPECT_EQ(read_exact(-1, buf, 1), EBADF);
  EXPECT_EQ(write_exact(-1, "x", 1), EBADF);
  uint64_t reports = assert_failed_count();
  EXPECT_EQ(write_exact(1, nullptr, 4), EINVAL);
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(write_exact(-1, nullptr, 0), 0);  // nothing to write
}

TEST(FileUtil, SizesAndIdentity) {
  TempDir dir;
  std::string path = dir / "sized";
  ASSERT_TRUE(save_file(path.c_str(), "12345", 5));
  int64_t size = 0;
  EXPECT_TRUE(get_file_size(path.c_str(), &size));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(get_file_size((dir / "none").c_str(), &size));
  EXPECT_EQ(size, -1);

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  size = 0;
  EXPECT_TRUE(get_file_size(fd, &size));
  EXPECT_EQ(size, 5);
  struct timespec times[2] = {{1000, 0}, {123456, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  FileIdentity id;
  EXPECT_TRUE(get_file_info(fd, nullptr, nullptr, &id));
  EXPECT_EQ(id.mtime, 123456);
  EXPECT_EQ(id.reserved, 0);
  close(fd);
  EXPECT_FALSE(get_file_size(-1, &size));
  EXPECT_EQ(size, -1);
}

TEST(FileUtil, CreateDirectoriesStopsBeforeTheLastComponent) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A file path gets its parents; a path ending in "/" is created whole.
  EXPECT_TRUE(create_directories((dir / "a/b/c/file.txt").c_str()));
  EXPECT_TRUE(is_dir(dir / "a/b/c"));
  EXPECT_FALSE(is_dir(dir / "a/b/c/file.txt"));
  EXPECT_TRUE(create_directories((dir / "x//y/").c_str()));
  EXPECT_TRUE(is_dir(dir / "x/y"));
  EXPECT_TRUE(create_directories((dir / "a/b/c/again").c_str()));  // existing: fine

  // A file in the way fails with its error.
  ASSERT_TRUE(save_file((dir / "plain").c_str(), "x", 1));
  errno = 0;
  EXPECT_FALSE(create_directories((dir / "plain/sub/f").c_str()));
  EXPECT_EQ(errno, EEXIST);
}

TEST(FileUtil, CreateSubdirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string base = dir / "p/q";
  EXPECT_EQ(create_subdirectory("leaf", base.c_str()), 0);
  EXPECT_TRUE(is_dir(base + "/leaf"));
  EXPECT_EQ(create_subdirectory("leaf", base.c_str()), EEXIST);
  EXPECT_EQ(create_subdirectory("leaf", (base + "/").c_str()), EEXIST);
  ASSERT_TRUE(save_file((dir / "file").c_str(), "x", 1));
  EXPECT_EQ(create_subdirectory("file", dir.path().c_str()), EEXIST);
}

TEST(FileUtil, TheCoresOwnFilesAreNeverLinksPipesOrFolders) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir / "target";
  write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);

  for (const char* name : {"link", "dangling", "pipe", "folder"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND | O_CREAT}) {
      errno = 0;
      EXPECT_EQ(open_regular_file(path.c_str(), flags, 0600), -1) << flags;
      EXPECT_EQ(errno, kNotRegularFile) << flags;
    }
    EXPECT_FALSE(save_regular_file(path.c_str(), "x", 1));
    size_t length = 1;
    EXPECT_EQ(load_regular_file(path.c_str(), &length, 0), nullptr);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(file_exists(dir / "absent"));
  EXPECT_NE(std::string(regular_file_error_text(kNotRegularFile)).find("not a regular file"),
            std::string::npos);

  // A regular file opens as asked: truncated, and blocking as usual.
  int fd = open_regular_file(target.c_str(), O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(save_regular_file((dir / "new").c_str(), "abc", 3));
  EXPECT_EQ(read_file(dir / "new"), "abc");
  EXPECT_EQ(mode_of(dir / "new") & 077, 0u);
}
