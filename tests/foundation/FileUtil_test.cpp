// The plain file layer: open modes and creation permissions, whole-file,
// exact and positioned reads and writes, sizes, path tests, renames that
// never replace by accident, moves, copies, listings, times, attributes,
// free space, directory creation, and the opens of the core's own files that
// refuse links, pipes and folders.
#include "foundation/FileUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/FileGuard.h"
#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/common/fs_support.h"
#include "tests/common/temp_dir.h"

namespace {

// Keeps the permission bits plus setuid, setgid and sticky, and follows links. A path that cannot
// be stat'ed reads as 0, so a missing file fails any case that expects a real mode.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses stat, so a link to a folder counts as a folder. A missing path answers false.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// save_file creates owner-only files and save_file_attr creates shared ones, and the process umask
// is applied to both. For example, shared under umask 077 gives 0644 & ~077 = 0600. Under umask 0
// a shared file is still 0644, not 0666.
TEST(FileUtil, SaveFileCreatesWithPrivateOrSharedModeMinusUmask) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    mode_t umask_value;
    bool shared;
    mode_t mode;
  };
  // Each case is: umask to set, which saver to call, and the permission bits expected on the
  // created file.
  const Case cases[] = {{022, false, 0600}, {022, true, 0644}, {077, true, 0600}, {0, true, 0644}};
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir / ("f" + std::to_string(n++));
    // The umask is process-wide, so it is restored straight after the call. Later cases and tests
    // would otherwise inherit it.
    mode_t old = umask(c.umask_value);
    bool ok = c.shared ? save_file_attr(path.c_str(), "abc", 3) : save_file(path.c_str(), "abc", 3);
    umask(old);
    EXPECT_TRUE(ok);
    // n was already incremented when the path was built, so the number shown on failure is
    // 1-based.
    EXPECT_EQ(mode_of(path), c.mode) << n;
  }
  // Replacing: the old, longer content is gone.
  std::string path = dir / "f0";
  // f0 already holds "abc". A one-byte save must leave exactly "x", which shows the old file is
  // truncated rather than overwritten in place.
  ASSERT_TRUE(save_file(path.c_str(), "x", 1));
  EXPECT_EQ(read_file(path), "x");
  // A null buffer with zero length is accepted and yields an empty file.
  ASSERT_TRUE(save_file(path.c_str(), nullptr, 0));
  EXPECT_EQ(read_file(path), "");
  // save_file creates no missing parent folders, so the open fails.
  EXPECT_FALSE(save_file((dir / "missing/f").c_str(), "x", 1));
}

// A pipe gives a real end of data once its write end is closed, so short reads can be produced
// without timing.
TEST(FileUtil, ExactReadsAndWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(write_exact(fds[1], "hello", 5), 0);
  // With the write end closed, a read past the five buffered bytes meets end of file instead of
  // blocking.
  close(fds[1]);
  char buf[8];
  EXPECT_EQ(read_exact(fds[0], buf, 3), 0);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(read_exact(fds[0], buf, 3), 2);  // only two bytes were left
  close(fds[0]);

  // Failures are answered with the errno value itself, not with -1.
  EXPECT_EQ(read_exact(-1, buf, 1), EBADF);
  EXPECT_EQ(write_exact(-1, "x", 1), EBADF);
  // A null buffer with a nonzero length is a caller error: one assertion report is counted and
  // EINVAL is returned without writing.
  uint64_t reports = assert_failed_count();
  EXPECT_EQ(write_exact(1, nullptr, 4), EINVAL);
  EXPECT_EQ(assert_failed_count(), reports + 1);
  // A zero length is answered before the descriptor or buffer is used, so fd -1 produces no EBADF
  // here.
  EXPECT_EQ(write_exact(-1, nullptr, 0), 0);  // nothing to write
}

TEST(FileUtil, SizesAndIdentity) {
  TempDir dir;
  std::string path = dir / "sized";
  ASSERT_TRUE(save_file(path.c_str(), "12345", 5));
  int64_t size = 0;
  EXPECT_TRUE(get_file_size(path.c_str(), &size));
  EXPECT_EQ(size, 5);
  // On failure the output is set to -1, not left at its old value of 5.
  EXPECT_FALSE(get_file_size((dir / "none").c_str(), &size));
  EXPECT_EQ(size, -1);

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  size = 0;
  EXPECT_TRUE(get_file_size(fd, &size));
  EXPECT_EQ(size, 5);
  // For futimens, element 0 is the access time and element 1 the modification time. The identity
  // must therefore report 123456.
  struct timespec times[2] = {{1000, 0}, {123456, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  FileIdentity id;
  // The two unneeded outputs are null; only the identity is filled.
  EXPECT_TRUE(get_file_info(fd, nullptr, nullptr, &id));
  EXPECT_EQ(id.mtime, 123456);
  // The reserved field is zeroed, not left as stack garbage.
  EXPECT_EQ(id.reserved, 0);
  close(fd);
  // The descriptor overload also writes -1 on failure.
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
  // A doubled slash is tolerated. The trailing slash makes y a folder to create rather than a file
  // name to skip.
  EXPECT_TRUE(create_directories((dir / "x//y/").c_str()));
  EXPECT_TRUE(is_dir(dir / "x/y"));
  // a/b/c already exists and "again" is the file part, so nothing new is made. Existing folders
  // are not an error.
  EXPECT_TRUE(create_directories((dir / "a/b/c/again").c_str()));  // existing: fine

  // A file in the way fails with its error.
  ASSERT_TRUE(save_file((dir / "plain").c_str(), "x", 1));
  // errno is cleared so that the EEXIST checked below can only come from this call.
  errno = 0;
  EXPECT_FALSE(create_directories((dir / "plain/sub/f").c_str()));
  // mkdir on "plain" fails because a regular file holds the name. That errno is what the caller
  // sees.
  EXPECT_EQ(errno, EEXIST);
}

// Return values are error numbers, with 0 for success. The base p/q does not exist yet and is
// created along with the leaf.
TEST(FileUtil, CreateSubdirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string base = dir / "p/q";
  EXPECT_EQ(create_subdirectory("leaf", base.c_str()), 0);
  EXPECT_TRUE(is_dir(base + "/leaf"));
  EXPECT_EQ(create_subdirectory("leaf", base.c_str()), EEXIST);
  // A trailing slash on the base names the same leaf, so it is already there.
  EXPECT_EQ(create_subdirectory("leaf", (base + "/").c_str()), EEXIST);
  ASSERT_TRUE(save_file((dir / "file").c_str(), "x", 1));
  // A regular file under the leaf's name also answers EEXIST.
  EXPECT_EQ(create_subdirectory("file", dir.path().c_str()), EEXIST);
}

TEST(FileUtil, TheCoresOwnFilesAreNeverLinksPipesOrFolders) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir / "target";
  write_file(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  // A dangling link: an O_CREAT open through it would create "absent", which is ruled out further
  // down.
  ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer appears. The loop expects a prompt -1
  // instead.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);

  for (const char* name : {"link", "dangling", "pipe", "folder"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    // Read-only, create-and-truncate, and append-and-create must all be refused for every kind of
    // non-regular path.
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND | O_CREAT}) {
      errno = 0;
      EXPECT_EQ(open_regular_file(path.c_str(), flags, 0600), -1) << flags;
      // Every non-regular kind, links included, gets the same kNotRegularFile code rather than a
      // system errno.
      EXPECT_EQ(errno, kNotRegularFile) << flags;
    }
    EXPECT_FALSE(save_regular_file(path.c_str(), "x", 1));
    size_t length = 1;
    // length started at 1 and must be reset to 0 when nothing is loaded.
    EXPECT_EQ(load_regular_file(path.c_str(), &length, 0), nullptr);
    EXPECT_EQ(length, 0u);
  }
  // No truncating open went through "link", so the target keeps its content.
  EXPECT_EQ(read_file(target), "keep");
  // The creating opens through "dangling" made no file at its target.
  EXPECT_FALSE(file_exists(dir / "absent"));
  EXPECT_NE(std::string(regular_file_error_text(kNotRegularFile)).find("not a regular file"), std::string::npos);

  // A regular file opens as asked: truncated, and blocking as usual.
  int fd = open_regular_file(target.c_str(), O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The returned descriptor does not have O_NONBLOCK set.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(save_regular_file((dir / "new").c_str(), "abc", 3));
  EXPECT_EQ(read_file(dir / "new"), "abc");
  // A newly created file gets no group or other bits at all.
  EXPECT_EQ(mode_of(dir / "new") & 077, 0u);
}

namespace {

using FileLayer = ScratchDir;

TEST_F(FileLayer, OpenModesCreateTruncateAppendAndReplace) {
  struct Case {
    int mode;
    bool creates;
    bool writable;
    bool truncates;
    bool appends;
  };
  // creates means opening a missing path succeeds, writable means a write succeeds, truncates
  // empties an existing file, and appends writes at its end. Modes marked as not creating must
  // fail with ENOENT.
  const Case cases[] = {
      {OPEN_READ, false, false, false, false},        {OPEN_READ_WRITE, true, true, false, false},
      {OPEN_HASH_ONE, false, false, false, false},    {OPEN_HASH, false, false, false, false},
      {OPEN_COPY_SOURCE, false, false, false, false}, {OPEN_READ_JOB, false, false, false, false},
      {OPEN_WRITE_JOB, true, true, false, false},     {OPEN_CREATE_NEW, true, true, true, false},
      {OPEN_READ_WRITE_2, true, true, false, false},  {OPEN_APPEND, true, true, false, true},
      {OPEN_EXISTING, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode number is put in the name so that each case works on files no other case touched.
    std::string missing = P("missing" + std::to_string(c.mode));
    int fd = open_file(missing.c_str(), c.mode, FA_NORMAL);
    EXPECT_EQ(fd >= 0, c.creates);
    if (fd >= 0) close(fd);
    if (!c.creates) {
      EXPECT_EQ(last_error(), ENOENT);
    }

    std::string existing = P("existing" + std::to_string(c.mode));
    WriteText(existing, "0123456789");
    fd = open_file(existing.c_str(), c.mode, FA_NORMAL);
    ASSERT_GE(fd, 0);
    size_t done = 0;
    // On a descriptor opened without write access, write_fd answers false instead of an error
    // number.
    EXPECT_EQ(write_fd(fd, "ab", 2, &done), c.writable);
    close(fd);
    // Truncation is checked first, then append. Example: writing "ab" over "0123456789" at offset
    // 0 without either gives "ab23456789".
    std::string expect = c.truncates ? "ab" : c.appends ? "0123456789ab" : c.writable ? "ab23456789" : "0123456789";
    EXPECT_EQ(ReadText(existing), expect);
  }
}

TEST_F(FileLayer, CreateNewUnlinksFirstSoAHardLinkKeepsTheOldContent) {
  WriteText(P("f"), "old");
  // Both names share one inode. If OPEN_CREATE_NEW truncated in place, "hard" would read "new" as
  // well.
  ASSERT_EQ(link(P("f").c_str(), P("hard").c_str()), 0);
  int fd = open_file(P("f").c_str(), OPEN_CREATE_NEW, FA_NORMAL);
  ASSERT_GE(fd, 0);
  size_t done = 0;
  ASSERT_TRUE(write_fd(fd, "new", 3, &done));
  close(fd);
  EXPECT_EQ(ReadText(P("f")), "new");
  EXPECT_EQ(ReadText(P("hard")), "old");
}

TEST_F(FileLayer, OutOfRangeModeIsRefused) {
  uint64_t asserts = assert_failed_count();
  // OPEN_MODE_COUNT is one past the last valid mode and -1 is below the first. Both must be
  // refused.
  EXPECT_EQ(open_file(P("x").c_str(), OPEN_MODE_COUNT, FA_NORMAL), -1);
  EXPECT_EQ(open_file(P("x").c_str(), -1, FA_NORMAL), -1);
  // Each refused mode adds exactly one assertion report.
  EXPECT_EQ(assert_failed_count(), asserts + 2);
  // A refused open creates no file.
  EXPECT_TRUE(is_missing_path(P("x").c_str()));
}

TEST_F(FileLayer, CreationPermissionsFollowAttributesAndTheSavedMask) {
  struct Case {
    mode_t mask;
    bool logged;
    uint32_t attributes;
    int mode;
  };
  // open_file with attributes 0 creates a file with no permission bits. open_file_logged starts
  // from owner-only 0600, adding group and other read only for FA_SHARED_READ (0644 & ~027 = 0640)
  // and execute for FA_EXECUTABLE (0711).
  const Case cases[] = {
      {022, false, FA_NORMAL, 0644},
      {027, false, FA_NORMAL, 0640},
      {022, false, FA_READONLY, 0444},
      {022, false, FA_NORMAL | FA_EXECUTABLE, 0755},
      {022, false, 0, 0},
      {022, true, 0, 0600},
      {022, true, FA_SHARED_READ, 0644},
      {027, true, FA_SHARED_READ, 0640},
      {022, true, FA_EXECUTABLE, 0711},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The umask is set only for this iteration. saved_umask must report the same value, since
    // creation uses it.
    UmaskScope mask(c.mask);
    EXPECT_EQ(saved_umask(), c.mask);
    std::string path = P("perm" + std::to_string(n++));
    int fd = c.logged ? open_file_logged(path.c_str(), OPEN_CREATE_NEW, c.attributes)
                      : open_file(path.c_str(), OPEN_CREATE_NEW, c.attributes);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf(path), c.mode);
  }
}

TEST_F(FileLayer, PositionedReadsAndWrites) {
  int fd = open_file(P("f").c_str(), OPEN_WRITE_JOB, FA_NORMAL);
  ASSERT_GE(fd, 0);
  // Writing at offset 10 of an empty file leaves a 10-byte hole, so the size becomes 10 + 5 = 15.
  EXPECT_EQ(write_at(fd, "hello", 5, 10), 0);
  EXPECT_EQ(get_fd_size(fd), 15);

  char buf[8];
  EXPECT_EQ(read_at(fd, buf, 5, 10), 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The hole before the data reads as zeros.
  EXPECT_EQ(read_at(fd, buf, 4, 0), 0);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));

  // At and across the end.
  EXPECT_EQ(read_at(fd, buf, 1, 15), 2);
  memset(buf, 'x', sizeof buf);
  // The buffer is prefilled with 'x' so that any byte not zero-filled would show. Bytes 12 to 14
  // are "llo", and 15 to 19 lie past the end.
  EXPECT_EQ(read_at_zero_filled(fd, buf, 8, 12), 0);
  EXPECT_EQ(std::string(buf, 8), std::string("llo") + std::string(5, '\0'));

  // Positioned reads and writes leave the file position alone.
  EXPECT_EQ(seek_fd(fd, 0, SEEK_CUR), 0);

  // Gathered parts, more of them than one system call takes, an empty one
  // among them.
  std::vector<std::string> texts;
  // Element 7 is an empty part, so the joined text is 1499 bytes long.
  for (int i = 0; i < 1500; i++) texts.push_back(i == 7 ? "" : std::to_string(i % 10));
  // Each ByteSpan points into the strings in texts, which must stay alive and unchanged until the
  // write.
  std::vector<ByteSpan> parts;
  std::string joined;
  for (const std::string& t : texts) {
    parts.push_back(ByteSpan{t.data(), t.size()});
    joined += t;
  }
  // Offset 20 leaves bytes 15 to 19 as a second hole after "hello".
  EXPECT_EQ(write_at_gathered(fd, parts.data(), parts.size(), 20), 0);
  std::string back(joined.size(), '\0');
  EXPECT_EQ(read_at(fd, back.data(), back.size(), 20), 0);
  EXPECT_EQ(back, joined);
  EXPECT_EQ(seek_fd(fd, 0, SEEK_CUR), 0);

  // seek_fd answers the new offset: 3, then 3 + 2 = 5.
  EXPECT_EQ(seek_fd(fd, 3, SEEK_SET), 3);
  EXPECT_EQ(seek_fd(fd, 2, SEEK_CUR), 5);
  // Cuts the file at the current position, 5, dropping the gathered data.
  EXPECT_TRUE(truncate_at_position(fd));
  EXPECT_EQ(get_fd_size(fd), 5);
  // Growing with truncate_fd zero-fills up to 100 bytes. It answers an error number, 0 here.
  EXPECT_EQ(truncate_fd(fd, 100), 0);
  EXPECT_EQ(get_fd_size(fd), 100);
  // seek_set answers 0 on success, unlike seek_fd, which answers the offset.
  EXPECT_EQ(seek_set(fd, 99), 0);
  size_t done = 0;
  // From offset 99 only one byte is left. The next read meets end of file, which counts as success
  // with done 0.
  EXPECT_TRUE(read_fd(fd, buf, 8, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(read_fd(fd, buf, 8, &done));
  EXPECT_EQ(done, 0u);
  close(fd);
}

TEST_F(FileLayer, DescriptorErrorsAnswerTheErrorNumber) {
  WriteText(P("f"), "abc");
  int ro = open_file(P("f").c_str(), OPEN_READ, 0);
  ASSERT_GE(ro, 0);
  char buf[4];
  // done starts at 7 so that the reset to 0 on failure can be seen.
  size_t done = 7;
  EXPECT_EQ(write_at(ro, "x", 1, 0), EBADF);
  EXPECT_FALSE(write_fd(ro, "x", 1, &done));
  EXPECT_EQ(done, 0u);
  // ftruncate on a descriptor opened read-only is answered with EINVAL.
  EXPECT_EQ(truncate_fd(ro, 0), EINVAL);
  close(ro);

  // These checks come before the open further down, which may reuse the same descriptor number.
  int closed = ro;  // no longer open
  EXPECT_EQ(read_at(closed, buf, 1, 0), EBADF);
  EXPECT_EQ(read_at_zero_filled(closed, buf, 1, 0), EBADF);
  EXPECT_EQ(seek_set(closed, 0), EBADF);
  // The offset and size getters answer -1. The bool calls answer false and leave the error in
  // last_error.
  EXPECT_EQ(seek_fd(closed, 0, SEEK_SET), -1);
  EXPECT_EQ(get_fd_size(closed), -1);
  EXPECT_FALSE(truncate_at_position(closed));
  EXPECT_FALSE(read_fd(closed, buf, 1, &done));
  EXPECT_EQ(last_error(), EBADF);

  int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  // A descriptor of a folder opens, but reading from it answers EISDIR.
  EXPECT_EQ(read_at(dir, buf, 1, 0), EISDIR);
  close(dir);
}

TEST_F(FileLayer, PathTests) {
  WriteText(P("file"), "12345");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  struct Case {
    const char* name;
    bool dir, regular, missing;
    int64_t size;
  };
  // The link's size is 3, the length of its text "dir", and it is neither a folder nor a regular
  // file, so these tests do not follow links. A path below a file counts as missing. -2 skips the
  // size check for the folder.
  const Case cases[] = {
      {"file", false, true, false, 5},  {"dir", true, false, false, -2},        {"link", false, false, false, 3},
      {"none", false, false, true, -1}, {"file/below", false, false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = P(c.name);
    EXPECT_EQ(is_directory(p.c_str()), c.dir);
    EXPECT_EQ(is_regular_file(p.c_str()), c.regular);
    EXPECT_EQ(is_missing_path(p.c_str()), c.missing);
    if (c.size != -2) {
      EXPECT_EQ(get_path_size(p.c_str()), c.size);
    }
    // F_OK is true for every path that exists, the link included.
    EXPECT_EQ(file_access(p.c_str(), F_OK), !c.missing);
  }
  EXPECT_EQ(read_link(P("link").c_str()), "dir");
  int err = 0;
  // Reading a non-link gives an empty string and EINVAL.
  EXPECT_EQ(read_link(P("file").c_str(), &err), "");
  EXPECT_EQ(err, EINVAL);

  std::string long_target(3000, 'a');
  ASSERT_EQ(symlink(long_target.c_str(), P("longlink").c_str()), 0);
  // The whole 3000-byte target comes back uncut, and err is reset to 0 on success after the EINVAL
  // above.
  EXPECT_EQ(read_link(P("longlink").c_str(), &err), long_target);
  EXPECT_EQ(err, 0);
}

TEST_F(FileLayer, ExactCase) {
  WriteText(P("Report.txt"), "x");
  ASSERT_EQ(mkdir(P("Dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool exact;
  };
  // The spelling must match entry by entry. A missing name, or a path running through a file,
  // answers false.
  const Case cases[] = {
      {"Report.txt", true}, {"report.txt", false}, {"REPORT.TXT", false},   {"Dir", true},
      {"dir", false},       {"missing", false},    {"Report.txt/x", false},
  };
  struct stat folder;
  ASSERT_EQ(stat(root_.c_str(), &folder), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_has_exact_case(P(c.name).c_str()), c.exact);
    // A caller that looked the folder up gets the same answer from it.
    struct stat st;
    // The folder passed is the stat of root_, so only names that exist directly in it are checked
    // this way.
    if (lstat(P(c.name).c_str(), &st) == 0 && strchr(c.name, '/') == nullptr)
      EXPECT_EQ(found_path_has_exact_case(P(c.name).c_str(), folder), c.exact);
  }
}

TEST_F(FileLayer, RenameNeverReplacesAnotherFile) {
  WriteText(P("a"), "A");
  WriteText(P("b"), "B");
  // Unlike POSIX rename, rename_raw refuses an existing target with EEXIST.
  EXPECT_EQ(rename_raw(P("a").c_str(), P("b").c_str()), EEXIST);
  EXPECT_FALSE(rename_file(P("a").c_str(), P("b").c_str()));
  EXPECT_EQ(ReadText(P("a")), "A");
  EXPECT_EQ(ReadText(P("b")), "B");

  EXPECT_EQ(rename_raw(P("a").c_str(), P("c").c_str()), 0);
  EXPECT_EQ(ReadText(P("c")), "A");
  EXPECT_TRUE(is_missing_path(P("a").c_str()));
  // Other failures answer -1, with the cause in last_error.
  EXPECT_EQ(rename_raw(P("gone").c_str(), P("d").c_str()), -1);
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(FileLayer, CaseOnlyRenameKeepsADifferentFileWithThatName) {
  // On a case-sensitive folder these are two files: renaming one onto the
  // other's spelling must not replace it.
  WriteText(P("report.txt"), "lower");
  WriteText(P("Report.txt"), "upper");
  EXPECT_EQ(rename_raw(P("report.txt").c_str(), P("Report.txt").c_str()), EEXIST);
  // move_file keeps the same rule for a case-only difference.
  EXPECT_FALSE(move_file(P("report.txt").c_str(), P("Report.txt").c_str()));
  EXPECT_EQ(ReadText(P("report.txt")), "lower");
  EXPECT_EQ(ReadText(P("Report.txt")), "upper");

  // With the other spelling free, the case change happens.
  ASSERT_EQ(unlink(P("Report.txt").c_str()), 0);
  EXPECT_TRUE(move_file(P("report.txt").c_str(), P("Report.txt").c_str()));
  EXPECT_EQ(ReadText(P("Report.txt")), "lower");
  EXPECT_TRUE(is_missing_path(P("report.txt").c_str()));
}

TEST_F(FileLayer, MoveReplacesTheTargetAndRefusesFolders) {
  WriteText(P("src"), "new");
  WriteText(P("dst"), "old");
  // Unlike rename_raw, move_file replaces an existing target.
  EXPECT_TRUE(move_file(P("src").c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), "new");
  EXPECT_TRUE(is_missing_path(P("src").c_str()));

  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  // A folder as the source is refused and stays where it is.
  EXPECT_FALSE(move_file(P("dir").c_str(), P("dir2").c_str()));
  EXPECT_TRUE(is_directory(P("dir").c_str()));
  EXPECT_FALSE(move_file(P("none").c_str(), P("x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  // A hard link onto its own file: nothing is lost.
  ASSERT_EQ(link(P("dst").c_str(), P("twin").c_str()), 0);
  // POSIX rename between two links of one file succeeds and removes neither. Here move_file must
  // leave only "twin".
  EXPECT_TRUE(move_file(P("dst").c_str(), P("twin").c_str()));
  EXPECT_EQ(ReadText(P("twin")), "new");
  EXPECT_TRUE(is_missing_path(P("dst").c_str()));
}

TEST_F(FileLayer, CopyFileFailures) {
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  // Copying a folder fails without creating the target.
  EXPECT_FALSE(copy_file(P("dir").c_str(), P("x").c_str()));
  EXPECT_TRUE(is_missing_path(P("x").c_str()));
  EXPECT_FALSE(copy_file(P("none").c_str(), P("x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  WriteText(P("f"), "data");
  // A missing target folder also ends in ENOENT.
  EXPECT_FALSE(copy_file(P("f").c_str(), P("nodir/x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(FileLayer, DeleteTreeRemovesLinksNotTheirTargets) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteText(P("outside/keep"), "keep");
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a/b").c_str(), 0755), 0);
  WriteText(P("t/a/b/f"), "x");
  WriteText(P("t/.hidden"), "x");
  // The tree holds a link to a folder outside it. Removing the tree must unlink the link and leave
  // what it points to.
  ASSERT_EQ(symlink(P("outside").c_str(), P("t/a/out").c_str()), 0);
  // A FIFO and a hidden name must also go for the tree itself to be removed.
  ASSERT_EQ(mkfifo(P("t/fifo").c_str(), 0644), 0);

  EXPECT_TRUE(delete_tree(P("t").c_str()));
  EXPECT_TRUE(is_missing_path(P("t").c_str()));
  EXPECT_EQ(ReadText(P("outside/keep")), "keep");
  // A tree that is already gone answers false.
  EXPECT_FALSE(delete_tree(P("t").c_str()));
}

TEST_F(FileLayer, DirectoryEntriesByPatternInReverseListingOrder) {
  for (const char* n : {"a.log", "b.log", ".c.log", "d.txt", "e.log.1"}) WriteText(P(n), "x");
  std::vector<qstring> all;
  ASSERT_EQ(list_directory(all, root_.c_str(), true), 0);
  std::vector<qstring> expect;
  // The expectation is the full listing reversed, keeping names that end in ".log": a.log, b.log
  // and .c.log. So "*" also matches a leading dot, and e.log.1 is left out.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string n = it->c_str();
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".log") == 0) expect.push_back(*it);
  }
  std::vector<qstring> got;
  get_directory_entries(got, root_.c_str(), "*.log");
  EXPECT_EQ(got, expect);
  EXPECT_EQ(got.size(), 3u);

  struct Case {
    const char* pattern;
    size_t count;
  };
  // "?.log" takes a.log and b.log but not .c.log. "*.log*" adds e.log.1 for 4. Matching is
  // case-sensitive, so "D.TXT" finds nothing. An empty pattern matches nothing.
  const Case cases[] = {{"?.log", 2}, {"*", 5}, {"*.log*", 4}, {"d.txt", 1}, {"D.TXT", 0}, {"**.t?t", 1}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    got.clear();
    get_directory_entries(got, root_.c_str(), c.pattern);
    EXPECT_EQ(got.size(), c.count);
  }
}

TEST_F(FileLayer, ListingTellsFoldersFromFilesAndLinks) {
  WriteText(P("file"), "x");
  WriteText(P(".hidden"), "x");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", P("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("absent", P("dangling").c_str()), 0);
  for (bool hidden : {false, true}) {
    std::vector<qstring> names, plain;
    std::vector<ListedKind> kinds;
    ASSERT_EQ(list_directory(names, kinds, root_.c_str(), hidden), 0);
    // Both overloads must list the same names in the same order.
    ASSERT_EQ(list_directory(plain, root_.c_str(), hidden), 0);
    EXPECT_EQ(names, plain);
    ASSERT_EQ(kinds.size(), names.size());
    // Both links count as entries. Hiding drops only ".hidden".
    EXPECT_EQ(names.size(), hidden ? 5u : 4u);
    for (size_t i = 0; i < names.size(); i++) {
      SCOPED_TRACE(names[i].c_str());
      struct stat st;
      // lstat, so a link to a folder is not a folder; a listed kind must agree with this and not
      // follow links.
      ASSERT_EQ(lstat(P(names[i].c_str()).c_str(), &st), 0);
      // Some file systems do not tell; where one does, it agrees with lstat.
      if (kinds[i] != ListedKind::kUnknown) EXPECT_EQ(kinds[i] == ListedKind::kFolder, S_ISDIR(st.st_mode));
    }
  }
  std::vector<qstring> names;
  std::vector<ListedKind> kinds;
  // Failure answers the error number and leaves no kinds.
  EXPECT_EQ(list_directory(names, kinds, P("missing").c_str(), true), ENOENT);
  EXPECT_TRUE(kinds.empty());
}

TEST_F(FileLayer, EmptyFolderIgnoresHiddenNames) {
  int err = -1;
  // Success sets err to 0. Names starting with a dot do not make a folder non-empty.
  EXPECT_TRUE(is_directory_empty(root_.c_str(), &err));
  EXPECT_EQ(err, 0);
  WriteText(P(".DS_Store"), "x");
  EXPECT_TRUE(is_directory_empty(root_.c_str()));
  WriteText(P("visible"), "x");
  EXPECT_FALSE(is_directory_empty(root_.c_str()));
  // A missing folder is not empty and reports ENOENT.
  EXPECT_FALSE(is_directory_empty(P("none").c_str(), &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(FileLayer, FreeSpace) {
  struct statvfs sv;
  ASSERT_EQ(statvfs(root_.c_str(), &sv), 0);
  int64_t free_space = get_free_disk_space(root_.c_str());
  EXPECT_GT(free_space, 0);
  // The answer is a whole number of fragments.
  EXPECT_EQ(free_space % static_cast<int64_t>(sv.f_frsize), 0);
  // For a path that does not exist, get_free_disk_space answers -1, unlike the _for_path variant
  // below.
  EXPECT_EQ(get_free_disk_space(P("none").c_str()), -1);
  // A path that does not exist yet is measured at its deepest existing part:
  // the same volume, so the same block size and nearly the same count.
  int64_t for_path = get_free_disk_space_for_path(P("a/b/c").c_str());
  EXPECT_GT(for_path, 0);
  EXPECT_EQ(for_path % static_cast<int64_t>(sv.f_frsize), 0);
  // Even a relative path with no existing part gets a positive answer.
  EXPECT_GT(get_free_disk_space_for_path("relative/never/there"), 0);
  // The volume's size and available bytes come from one reading of it.
  const VolumeSpace space = get_volume_space_for_path(P("a/b/c").c_str());
  // The size is the fragment size times the block count, exactly as statvfs gives them.
  EXPECT_EQ(space.size, static_cast<int64_t>(sv.f_frsize) * static_cast<int64_t>(sv.f_blocks));
  EXPECT_GT(space.available, 0);
  EXPECT_LE(space.available, space.size);
  EXPECT_EQ(space.available % static_cast<int64_t>(sv.f_frsize), 0);
}

TEST_F(FileLayer, TimeSetters) {
  WriteText(P("f"), "x");
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  const int64_t t1 = 1500000000, t2 = 1600000000;
  EXPECT_TRUE(set_file_time(P("f").c_str(), t1));
  EXPECT_EQ(get_modification_time(P("f").c_str()), t1);
  // set_link_time and get_modification_time act on the link itself: the link reads t2 while f
  // still reads t1.
  EXPECT_TRUE(set_link_time(P("link").c_str(), t2));
  EXPECT_EQ(get_modification_time(P("link").c_str()), t2);
  EXPECT_EQ(get_modification_time(P("f").c_str()), t1);
  // Through the link, the file's time changes.
  EXPECT_TRUE(set_file_time(P("link").c_str(), t2));
  EXPECT_EQ(get_modification_time(P("f").c_str()), t2);
  // Setting times updates the change time, so it is positive.
  EXPECT_GT(get_change_time(P("f").c_str()), 0);

  EXPECT_FALSE(set_file_time(P("none").c_str(), t1));
  EXPECT_EQ(last_error(), ENOENT);
  // A missing path reads as time 0 from both getters, not -1.
  EXPECT_EQ(get_modification_time(P("none").c_str()), 0);
  EXPECT_EQ(get_change_time(P("none").c_str()), 0);
}

TEST_F(FileLayer, AttributeGettersAndSetters) {
  UmaskScope mask(022);
  WriteText(P("f"), "x");
  struct Set {
    uint32_t attributes;
    int mode;
  };
  // FA_READONLY clears every write bit, and FA_EXECUTABLE adds execute for owner, group and other.
  const Set sets[] = {
      {FA_NORMAL, 0644}, {FA_READONLY, 0444}, {FA_NORMAL | FA_EXECUTABLE, 0755}, {FA_READONLY | FA_EXECUTABLE, 0555}};
  for (const Set& s : sets) {
    SCOPED_TRACE(s.mode);
    EXPECT_TRUE(set_file_attributes(P("f").c_str(), s.attributes));
    EXPECT_EQ(ModeOf(P("f")), s.mode);
  }
  uint64_t asserts = assert_failed_count();
  // FA_SHARED_READ alone is not a settable attribute: it fails and is counted as one assertion
  // report.
  EXPECT_FALSE(set_file_attributes(P("f").c_str(), FA_SHARED_READ));
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_FALSE(set_file_attributes(P("none").c_str(), FA_NORMAL));

  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // The last set left 0555. f is put back to 0644 for the getter table.
  ASSERT_EQ(chmod(P("f").c_str(), 0644), 0);
  // As root every owner bit counts; for "other" only the other bits.
  struct Get {
    const char* name;
    int32_t attributes;
  };
  // The link has its own bits, 0777, so it reads as executable and shared too. A FIFO is
  // FA_DEVICE. A missing path answers -1.
  const Get gets[] = {
      {"f", FA_NORMAL | FA_SHARED_READ},
      {"dir", FA_DIRECTORY | FA_NORMAL | FA_EXECUTABLE},
      {"link", FA_SYMLINK | FA_NORMAL | FA_EXECUTABLE | FA_SHARED_READ},
      {"fifo", FA_DEVICE | FA_NORMAL},
      {"none", -1},
  };
  // The skip comes after the setters, so they are checked for any user. Only the getter
  // expectations depend on running as root.
  if (geteuid() != 0 || getegid() != 0) GTEST_SKIP() << "expectations are for root";
  for (const Get& g : gets) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(get_file_attributes(P(g.name).c_str()), g.attributes);
  }
}

TEST_F(FileLayer, AttributesSeenByAnotherUser) {
  // Other users must be able to reach the files for the unprivileged check.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    int mode;
    int32_t attributes;
  };
  // Seen by another user only the other triad counts: 6 gives normal and shared read, 4 read-only
  // and shared, 2 write-only, 0 nothing, 1 executable.
  const Case cases[] = {
      {"rw", 0666, FA_NORMAL | FA_SHARED_READ},
      {"ro", 0644, FA_READONLY | FA_SHARED_READ},
      {"wo", 0602, FA_WRITEONLY},
      {"none", 0600, 0},
      {"x", 0601, FA_EXECUTABLE},
  };
  for (const Case& c : cases) {
    WriteText(P(c.name), "x");
    ASSERT_EQ(chmod(P(c.name).c_str(), c.mode), 0);
  }
  // The function answers the 1-based index of the first case that differs, so a nonzero rc names
  // the failing case.
  int rc = RunUnprivileged([&] {
    int i = 1;
    for (const Case& c : cases) {
      if (get_file_attributes(P(c.name).c_str()) != c.attributes) return i;
      i++;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
