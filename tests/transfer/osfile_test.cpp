// The file layer: open modes, positioned I/O, path tests, renames that do not
// replace by accident, moves across file systems, copies with streams, tree
// removal, listings, setters, the mount guard and opening below a folder root.
#include "transfer/osfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/qvlog.h"
#include "tests/transfer/fs_support.h"
#include "transfer/FileId.h"
#include "transfer/SyncFileInfo.h"

namespace {

using OsFile = ScratchDir;

// Restores the process mask and the layer's saved mask after a test.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(umask(m)) { save_umask(); }
  ~UmaskScope() {
    umask(old);
    save_umask();
  }
  mode_t old;
};

TEST_F(OsFile, OpenModesCreateTruncateAppendAndReplace) {
  struct Case {
    int mode;
    bool creates;
    bool writable;
    bool truncates;
    bool appends;
  };
  const Case cases[] = {
      {OPEN_READ, false, false, false, false},       {OPEN_READ_WRITE, true, true, false, false},
      {OPEN_HASH_ONE, false, false, false, false},   {OPEN_HASH, false, false, false, false},
      {OPEN_COPY_SOURCE, false, false, false, false}, {OPEN_READ_JOB, false, false, false, false},
      {OPEN_WRITE_JOB, true, true, false, false},    {OPEN_CREATE_NEW, true, true, true, false},
      {OPEN_READ_WRITE_2, true, true, false, false}, {OPEN_APPEND, true, true, false, true},
      {OPEN_EXISTING, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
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
    EXPECT_EQ(write_fd(fd, "ab", 2, &done), c.writable);
    close(fd);
    std::string expect = c.truncates ? "ab"
                         : c.appends ? "0123456789ab"
                         : c.writable ? "ab23456789"
                                      : "0123456789";
    EXPECT_EQ(ReadText(existing), expect);
  }
}

TEST_F(OsFile, CreateNewUnlinksFirstSoAHardLinkKeepsTheOldContent) {
  WriteText(P("f"), "old");
  ASSERT_EQ(link(P("f").c_str(), P("hard").c_str()), 0);
  int fd = open_file(P("f").c_str(), OPEN_CREATE_NEW, FA_NORMAL);
  ASSERT_GE(fd, 0);
  size_t done = 0;
  ASSERT_TRUE(write_fd(fd, "new", 3, &done));
  close(fd);
  EXPECT_EQ(ReadText(P("f")), "new");
  EXPECT_EQ(ReadText(P("hard")), "old");
}

TEST_F(OsFile, OutOfRangeModeIsRefused) {
  uint64_t asserts = assert_failed_count();
  EXPECT_EQ(open_file(P("x").c_str(), OPEN_MODE_COUNT, FA_NORMAL), -1);
  EXPECT_EQ(open_file(P("x").c_str(), -1, FA_NORMAL), -1);
  EXPECT_EQ(assert_failed_count(), asserts + 2);
  EXPECT_TRUE(is_missing_path(P("x").c_str()));
}

TEST_F(OsFile, CreationPermissionsFollowAttributesAndTheSavedMask) {
  struct Case {
    mode_t mask;
    bool logged;
    uint32_t attributes;
    int mode;
  };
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

TEST_F(OsFile, PositionedReadsAndWrites) {
  int fd = open_file(P("f").c_str(), OPEN_WRITE_JOB, FA_NORMAL);
  ASSERT_GE(fd, 0);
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
  EXPECT_EQ(read_at_zero_filled(fd, buf, 8, 12), 0);
  EXPECT_EQ(std::string(buf, 8), std::string("llo") + std::string(5, '\0'));

  EXPECT_EQ(seek_fd(fd, 3, SEEK_SET), 3);
  EXPECT_EQ(seek_fd(fd, 2, SEEK_CUR), 5);
  EXPECT_TRUE(truncate_at_position(fd));
  EXPECT_EQ(get_fd_size(fd), 5);
  EXPECT_EQ(truncate_fd(fd, 100), 0);
  EXPECT_EQ(get_fd_size(fd), 100);
  EXPECT_EQ(seek_set(fd, 99), 0);
  size_t done = 0;
  EXPECT_TRUE(read_fd(fd, buf, 8, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(read_fd(fd, buf, 8, &done));
  EXPECT_EQ(done, 0u);
  close(fd);
}

TEST_F(OsFile, DescriptorErrorsAnswerTheErrorNumber) {
  WriteText(P("f"), "abc");
  int ro = open_file(P("f").c_str(), OPEN_READ, 0);
  ASSERT_GE(ro, 0);
  char buf[4];
  size_t done = 7;
  EXPECT_EQ(write_at(ro, "x", 1, 0), EBADF);
  EXPECT_FALSE(write_fd(ro, "x", 1, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(truncate_fd(ro, 0), EINVAL);
  close(ro);

  int closed = ro;  // no longer open
  EXPECT_EQ(read_at(closed, buf, 1, 0), EBADF);
  EXPECT_EQ(read_at_zero_filled(closed, buf, 1, 0), EBADF);
  EXPECT_EQ(seek_set(closed, 0), EBADF);
  EXPECT_EQ(seek_fd(closed, 0, SEEK_SET), -1);
  EXPECT_EQ(get_fd_size(closed), -1);
  EXPECT_FALSE(truncate_at_position(closed));
  EXPECT_FALSE(read_fd(closed, buf, 1, &done));
  EXPECT_EQ(last_error(), EBADF);

  int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(read_at(dir, buf, 1, 0), EISDIR);
  close(dir);
}

TEST_F(OsFile, PathTests) {
  WriteText(P("file"), "12345");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  struct Case {
    const char* name;
    bool dir, regular, missing;
    int64_t size;
  };
  const Case cases[] = {
      {"file", false, true, false, 5},  {"dir", true, false, false, -2},
      {"link", false, false, false, 3}, {"none", false, false, true, -1},
      {"file/below", false, false, true, -1},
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
    EXPECT_EQ(file_access(p.c_str(), F_OK), !c.missing);
  }
  EXPECT_EQ(read_link(P("link").c_str()), "dir");
  int err = 0;
  EXPECT_EQ(read_link(P("file").c_str(), &err), "");
  EXPECT_EQ(err, EINVAL);

  std::string long_target(3000, 'a');
  ASSERT_EQ(symlink(long_target.c_str(), P("longlink").c_str()), 0);
  EXPECT_EQ(read_link(P("longlink").c_str(), &err), long_target);
  EXPECT_EQ(err, 0);
}

TEST_F(OsFile, RealPathAndLookUpByIdentity) {
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  WriteText(P("dir/f"), "x");
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  char real_root[4096];
  ASSERT_NE(realpath(root_.c_str(), real_root), nullptr);
  std::string root(real_root);
  EXPECT_EQ(get_real_path(P("dir/./f").c_str()), root + "/dir/f");
  EXPECT_EQ(get_real_path(P("link/f").c_str()), root + "/dir/f");
  // The last component is not followed.
  EXPECT_EQ(get_real_path(P("link").c_str()), root + "/link");
  EXPECT_EQ(get_real_path(P("none").c_str()), P("none"));

  SyncFileInfo info(P("dir/f").c_str());
  ASSERT_TRUE(info.GetFileId().IsValid());
  EXPECT_EQ(path_from_file_id(info.GetFileId()), "");
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(OsFile, ExactCase) {
  WriteText(P("Report.txt"), "x");
  ASSERT_EQ(mkdir(P("Dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool exact;
  };
  const Case cases[] = {
      {"Report.txt", true}, {"report.txt", false}, {"REPORT.TXT", false},
      {"Dir", true},        {"dir", false},        {"missing", false},
      {"Report.txt/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_has_exact_case(P(c.name).c_str()), c.exact);
  }
}

TEST_F(OsFile, UnsearchableFolderCountsAsExisting) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("closed").c_str(), 0700), 0);
  WriteText(P("closed/f"), "x");
  std::string path = P("closed/f");
  int rc = RunUnprivileged([&] {
    if (!path_has_exact_case(path.c_str())) return 1;
    SyncFileInfo info(path.c_str());
    if (info.error != EACCES || !info.Exists() || info.IsFile()) return 2;
    if (open_file(path.c_str(), OPEN_READ, 0) != -1 || last_error() != EACCES) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(OsFile, RenameNeverReplacesAnotherFile) {
  WriteText(P("a"), "A");
  WriteText(P("b"), "B");
  EXPECT_EQ(rename_raw(P("a").c_str(), P("b").c_str()), EEXIST);
  EXPECT_FALSE(rename_file(P("a").c_str(), P("b").c_str()));
  EXPECT_EQ(ReadText(P("a")), "A");
  EXPECT_EQ(ReadText(P("b")), "B");

  EXPECT_EQ(rename_raw(P("a").c_str(), P("c").c_str()), 0);
  EXPECT_EQ(ReadText(P("c")), "A");
  EXPECT_TRUE(is_missing_path(P("a").c_str()));
  EXPECT_EQ(rename_raw(P("gone").c_str(), P("d").c_str()), -1);
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(OsFile, CaseOnlyRenameKeepsADifferentFileWithThatName) {
  // On a case-sensitive folder these are two files: renaming one onto the
  // other's spelling must not replace it.
  WriteText(P("report.txt"), "lower");
  WriteText(P("Report.txt"), "upper");
  EXPECT_EQ(rename_raw(P("report.txt").c_str(), P("Report.txt").c_str()), EEXIST);
  EXPECT_FALSE(move_file(P("report.txt").c_str(), P("Report.txt").c_str()));
  EXPECT_EQ(ReadText(P("report.txt")), "lower");
  EXPECT_EQ(ReadText(P("Report.txt")), "upper");

  // With the other spelling free, the case change happens.
  ASSERT_EQ(unlink(P("Report.txt").c_str()), 0);
  EXPECT_TRUE(move_file(P("report.txt").c_str(), P("Report.txt").c_str()));
  EXPECT_EQ(ReadText(P("Report.txt")), "lower");
  EXPECT_TRUE(is_missing_path(P("report.txt").c_str()));
}

TEST_F(OsFile, MoveReplacesTheTargetAndRefusesFolders) {
  WriteText(P("src"), "new");
  WriteText(P("dst"), "old");
  EXPECT_TRUE(move_file(P("src").c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), "new");
  EXPECT_TRUE(is_missing_path(P("src").c_str()));

  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  EXPECT_FALSE(move_file(P("dir").c_str(), P("dir2").c_str()));
  EXPECT_TRUE(is_directory(P("dir").c_str()));
  EXPECT_FALSE(move_file(P("none").c_str(), P("x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  // A hard link onto its own file: nothing is lost.
  ASSERT_EQ(link(P("dst").c_str(), P("twin").c_str()), 0);
  EXPECT_TRUE(move_file(P("dst").c_str(), P("twin").c_str()));
  EXPECT_EQ(ReadText(P("twin")), "new");
  EXPECT_TRUE(is_missing_path(P("dst").c_str()));
}

TEST_F(OsFile, MoveAcrossFileSystemsCopiesDataModeAndStreams) {
  struct stat shm, work;
  if (stat("/dev/shm", &shm) != 0 || stat(root_.c_str(), &work) != 0 || shm.st_dev == work.st_dev)
    GTEST_SKIP() << "no tmpfs at /dev/shm on another file system than the scratch folder";
  char tmpl[] = "/dev/shm/qvmove.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string src = std::string(tmpl) + "/f";
  std::string data(100000, 'q');
  WriteText(src, data);
  ASSERT_EQ(chmod(src.c_str(), 0751), 0);
  bool streams = SetAttr(src, "user.note", "hello");

  WriteText(P("dst"), "old");
  EXPECT_TRUE(move_file(src.c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), data);
  EXPECT_EQ(ModeOf(P("dst")), 0751);
  if (streams) {
    EXPECT_EQ(GetAttr(P("dst"), "user.note"), "hello");
  }
  EXPECT_TRUE(is_missing_path(src.c_str()));
  delete_tree(tmpl);
}

TEST_F(OsFile, CopyFileCopiesDataModeAndStreams) {
  std::string data;
  for (int i = 0; i < 50000; i++) data += static_cast<char>(i * 7);
  WriteText(P("src"), data);
  ASSERT_EQ(chmod(P("src").c_str(), 0604), 0);
  ASSERT_TRUE(SetAttr(P("src"), "user.a", "alpha"));
  ASSERT_TRUE(SetAttr(P("src"), "user.b", std::string(3000, 'b')));
  WriteText(P("dst"), "something longer than nothing");

  EXPECT_TRUE(copy_file(P("src").c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), data);
  EXPECT_EQ(ModeOf(P("dst")), 0604);
  EXPECT_EQ(GetAttr(P("dst"), "user.a"), "alpha");
  EXPECT_EQ(GetAttr(P("dst"), "user.b"), std::string(3000, 'b'));
  EXPECT_EQ(ReadText(P("src")), data);
}

TEST_F(OsFile, CopyFileFailures) {
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  EXPECT_FALSE(copy_file(P("dir").c_str(), P("x").c_str()));
  EXPECT_TRUE(is_missing_path(P("x").c_str()));
  EXPECT_FALSE(copy_file(P("none").c_str(), P("x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  WriteText(P("f"), "data");
  EXPECT_FALSE(copy_file(P("f").c_str(), P("nodir/x").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(OsFile, DeleteTreeRemovesLinksNotTheirTargets) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteText(P("outside/keep"), "keep");
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a/b").c_str(), 0755), 0);
  WriteText(P("t/a/b/f"), "x");
  WriteText(P("t/.hidden"), "x");
  ASSERT_EQ(symlink(P("outside").c_str(), P("t/a/out").c_str()), 0);
  ASSERT_EQ(mkfifo(P("t/fifo").c_str(), 0644), 0);

  EXPECT_TRUE(delete_tree(P("t").c_str()));
  EXPECT_TRUE(is_missing_path(P("t").c_str()));
  EXPECT_EQ(ReadText(P("outside/keep")), "keep");
  EXPECT_FALSE(delete_tree(P("t").c_str()));
}

TEST_F(OsFile, ListingNamesAndKinds) {
  WriteText(P("file"), "x");
  WriteText(P("empty"), "");
  WriteText(P(".hidden"), "x");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  // A name that is not valid UTF-8 is listed as its bytes and can be opened.
  std::string raw = "caf\xe9";
  WriteText(P(raw), "raw");

  std::vector<qstring> names;
  EXPECT_EQ(list_directory(names, root_.c_str(), false), 0);
  std::vector<std::string> got(names.begin(), names.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> expect = {raw, "dir", "empty", "fifo", "file", "link"};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(got, expect);

  struct Kind {
    const char* name;
    int type;
  };
  const Kind kinds[] = {{"file", ENTRY_FILE},       {"empty", ENTRY_EMPTY_FILE},
                        {"dir", ENTRY_FOLDER},      {"link", ENTRY_SYMLINK},
                        {"fifo", ENTRY_NONE},       {".hidden", ENTRY_FILE}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(SyncFileInfo(P(k.name).c_str()).GetEntryType(), k.type);
  }
  EXPECT_EQ(ReadText(P(raw)), "raw");

  names.clear();
  EXPECT_EQ(list_directory(names, root_.c_str(), true), 0);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(list_directory(names, P("none").c_str(), true), ENOENT);
  EXPECT_EQ(list_directory(names, P("file").c_str(), true), ENOTDIR);
}

TEST_F(OsFile, DirectoryEntriesByPatternInReverseListingOrder) {
  for (const char* n : {"a.log", "b.log", ".c.log", "d.txt", "e.log.1"}) WriteText(P(n), "x");
  std::vector<qstring> all;
  ASSERT_EQ(list_directory(all, root_.c_str(), true), 0);
  std::vector<qstring> expect;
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
  const Case cases[] = {{"?.log", 2}, {"*", 5}, {"*.log*", 4}, {"d.txt", 1}, {"D.TXT", 0},
                        {"**.t?t", 1}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    got.clear();
    get_directory_entries(got, root_.c_str(), c.pattern);
    EXPECT_EQ(got.size(), c.count);
  }
}

TEST_F(OsFile, EmptyFolderIgnoresHiddenNames) {
  int err = -1;
  EXPECT_TRUE(is_directory_empty(root_.c_str(), &err));
  EXPECT_EQ(err, 0);
  WriteText(P(".DS_Store"), "x");
  EXPECT_TRUE(is_directory_empty(root_.c_str()));
  WriteText(P("visible"), "x");
  EXPECT_FALSE(is_directory_empty(root_.c_str()));
  EXPECT_FALSE(is_directory_empty(P("none").c_str(), &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(OsFile, FreeSpace) {
  struct statvfs sv;
  ASSERT_EQ(statvfs(root_.c_str(), &sv), 0);
  int64_t free_space = get_free_disk_space(root_.c_str());
  EXPECT_GT(free_space, 0);
  EXPECT_EQ(free_space % static_cast<int64_t>(sv.f_frsize), 0);
  EXPECT_EQ(get_free_disk_space(P("none").c_str()), -1);
  // A path that does not exist yet is measured at its deepest existing part:
  // the same volume, so the same block size and nearly the same count.
  int64_t for_path = get_free_disk_space_for_path(P("a/b/c").c_str());
  EXPECT_GT(for_path, 0);
  EXPECT_EQ(for_path % static_cast<int64_t>(sv.f_frsize), 0);
  EXPECT_GT(get_free_disk_space_for_path("relative/never/there"), 0);
}

TEST_F(OsFile, TimeSetters) {
  WriteText(P("f"), "x");
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  const int64_t t1 = 1500000000, t2 = 1600000000;
  EXPECT_TRUE(set_file_time(P("f").c_str(), t1));
  EXPECT_EQ(get_modification_time(P("f").c_str()), t1);
  EXPECT_TRUE(set_link_time(P("link").c_str(), t2));
  EXPECT_EQ(get_modification_time(P("link").c_str()), t2);
  EXPECT_EQ(get_modification_time(P("f").c_str()), t1);
  // Through the link, the file's time changes.
  EXPECT_TRUE(set_file_time(P("link").c_str(), t2));
  EXPECT_EQ(get_modification_time(P("f").c_str()), t2);
  EXPECT_GT(get_change_time(P("f").c_str()), 0);

  EXPECT_FALSE(set_file_time(P("none").c_str(), t1));
  EXPECT_EQ(last_error(), ENOENT);
  EXPECT_EQ(get_modification_time(P("none").c_str()), 0);
  EXPECT_EQ(get_change_time(P("none").c_str()), 0);
}

TEST_F(OsFile, AttributeGettersAndSetters) {
  UmaskScope mask(022);
  WriteText(P("f"), "x");
  struct Set {
    uint32_t attributes;
    int mode;
  };
  const Set sets[] = {{FA_NORMAL, 0644},
                      {FA_READONLY, 0444},
                      {FA_NORMAL | FA_EXECUTABLE, 0755},
                      {FA_READONLY | FA_EXECUTABLE, 0555}};
  for (const Set& s : sets) {
    SCOPED_TRACE(s.mode);
    EXPECT_TRUE(set_file_attributes(P("f").c_str(), s.attributes));
    EXPECT_EQ(ModeOf(P("f")), s.mode);
  }
  uint64_t asserts = assert_failed_count();
  EXPECT_FALSE(set_file_attributes(P("f").c_str(), FA_SHARED_READ));
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_FALSE(set_file_attributes(P("none").c_str(), FA_NORMAL));

  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod(P("f").c_str(), 0644), 0);
  // As root every owner bit counts; for "other" only the other bits.
  struct Get {
    const char* name;
    int32_t attributes;
  };
  const Get gets[] = {
      {"f", FA_NORMAL | FA_SHARED_READ},
      {"dir", FA_DIRECTORY | FA_NORMAL | FA_EXECUTABLE},
      {"link", FA_SYMLINK | FA_NORMAL | FA_EXECUTABLE | FA_SHARED_READ},
      {"fifo", FA_DEVICE | FA_NORMAL},
      {"none", -1},
  };
  if (geteuid() != 0 || getegid() != 0) GTEST_SKIP() << "expectations are for root";
  for (const Get& g : gets) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(get_file_attributes(P(g.name).c_str()), g.attributes);
  }
}

TEST_F(OsFile, AttributesSeenByAnotherUser) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    int mode;
    int32_t attributes;
  };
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

TEST_F(OsFile, CreateDirectory) {
  EXPECT_TRUE(create_directory(P("d").c_str()));
  EXPECT_TRUE(is_directory(P("d").c_str()));
  EXPECT_TRUE(create_directory(P("d").c_str()));
  EXPECT_EQ(create_directory_ex(P("d").c_str(), 0777, false), -1);
  EXPECT_EQ(last_error(), EEXIST);
  WriteText(P("f"), "x");
  EXPECT_FALSE(create_directory(P("f").c_str()));
  EXPECT_FALSE(create_directory(P("a/b").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  {
    UmaskScope mask(027);
    EXPECT_EQ(create_directory_ex(P("m").c_str(), 0775, false), 0);
    EXPECT_EQ(ModeOf(P("m")), 0750);
  }
  EXPECT_TRUE(remove_directory(P("m").c_str()));
  EXPECT_FALSE(remove_directory(P("d/..").c_str()));
  EXPECT_TRUE(delete_file(P("f").c_str()));
  EXPECT_FALSE(delete_file(P("f").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
}

TEST(OsFileMountGuard, FoldersWhereVolumesAreMounted) {
  struct Case {
    const char* parent;
    bool container;
  };
  const Case cases[] = {
      {"/mnt", true},         {"/media", true},          {"/media/alice", true},
      {"/run/media/alice", true}, {"/mnt/disk", false},  {"/media/alice/disk", false},
      {"/run/media", false},  {"/home/alice", false},    {"/", false},
      {"/mntx", false},       {"/run/media/alice/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    EXPECT_EQ(is_mount_container(c.parent), c.container);
  }
  // A new name directly inside one is refused and nothing is made.
  std::string path = "/mnt/qv-guard-" + std::to_string(getpid());
  EXPECT_FALSE(create_directory(path.c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  EXPECT_TRUE(is_missing_path(path.c_str()));
}

TEST_F(OsFile, OpenBelowRootNeverFollowsALink) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteText(P("outside/secret"), "secret");
  ASSERT_EQ(mkdir(P("root").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("root/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("root/escape").c_str()), 0);
  ASSERT_EQ(symlink("../outside", P("root/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(P("outside/secret").c_str(), P("root/filelink").c_str()), 0);
  std::string root = P("root");

  struct Case {
    const char* rel;
    int mode;
    bool create_parents;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"escape/secret", OPEN_READ, false, ELOOP},
      {"escape/new", OPEN_CREATE_NEW, true, ELOOP},
      {"sub/up/secret", OPEN_WRITE_JOB, false, ELOOP},
      {"filelink", OPEN_WRITE_JOB, false, ELOOP},
      {"filelink", OPEN_READ, false, ELOOP},
      {"../outside/secret", OPEN_READ, false, EINVAL},
      {"sub/../../outside/secret", OPEN_READ, false, EINVAL},
      {"./sub/x", OPEN_WRITE_JOB, false, EINVAL},
      {"sub//x", OPEN_WRITE_JOB, false, EINVAL},
      {"/etc/passwd", OPEN_READ, false, EINVAL},
      {"", OPEN_READ, false, EINVAL},
      {"missing/x", OPEN_WRITE_JOB, false, ENOENT},
      {"sub/new", OPEN_WRITE_JOB, false, 0},
      {"made/deeper/new", OPEN_WRITE_JOB, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    int fd = open_file_below_root(root.c_str(), c.rel, c.mode, FA_NORMAL, c.create_parents);
    if (c.error == 0) {
      EXPECT_GE(fd, 0);
    } else {
      EXPECT_EQ(fd, -1);
      // A link to a folder on the way may also show as "not a folder".
      if (c.error == ELOOP)
        EXPECT_TRUE(last_error() == ELOOP || last_error() == ENOTDIR) << last_error();
      else
        EXPECT_EQ(last_error(), c.error);
    }
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(ReadText(P("outside/secret")), "secret");
  EXPECT_TRUE(is_missing_path(P("outside/new").c_str()));
  EXPECT_TRUE(is_regular_file(P("root/made/deeper/new").c_str()));

  // Creating afresh replaces a link at the last component with a file and
  // leaves the link's target alone.
  int fd = open_file_below_root(root.c_str(), "filelink", OPEN_CREATE_NEW, FA_NORMAL, false);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(is_regular_file(P("root/filelink").c_str()));
  EXPECT_EQ(ReadText(P("outside/secret")), "secret");

  // Folders below the root, and the parent with the last name.
  EXPECT_EQ(open_folder_below_root(root.c_str(), "escape", false), -1);
  int dir = open_folder_below_root(root.c_str(), "a/b", true);
  EXPECT_GE(dir, 0);
  close(dir);
  EXPECT_TRUE(is_directory(P("root/a/b").c_str()));
  qstring name;
  dir = open_parent_below_root(root.c_str(), "sub/leaf", false, &name);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(name, "leaf");
  close(dir);
}

}  // namespace
