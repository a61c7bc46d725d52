// The folder-aware part of the file layer: the look-up by identity, copies and
// moves that carry alternate streams, listings seen through file infos, the
// mount guard of folder creation and opening below a folder root.
#include "transfer/osfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/qvlog.h"
#include "tests/common/fs_support.h"
#include "transfer/FileId.h"
#include "transfer/SyncFileInfo.h"

namespace {

using OsFile = ScratchDir;

TEST_F(OsFile, RealPathAndLookUpByIdentity) {
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  WriteText(P("dir/f"), "x");
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  // The scratch path may itself pass through links, so the expected paths are built from its fully
  // resolved form.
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
  // The test expects a valid file id to map to no path here, with ENOENT left in last_error.
  EXPECT_EQ(path_from_file_id(info.GetFileId()), "");
  EXPECT_EQ(last_error(), ENOENT);
}

TEST_F(OsFile, UnsearchableFolderCountsAsExisting) {
  // The child runs as another user, so the scratch root must let it search down to "closed".
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // Mode 0700 keeps the child from searching "closed", so looking up "closed/f" meets EACCES
  // rather than ENOENT.
  ASSERT_EQ(mkdir(P("closed").c_str(), 0700), 0);
  WriteText(P("closed/f"), "x");
  std::string path = P("closed/f");
  int rc = RunUnprivileged([&] {
    if (!path_has_exact_case(path.c_str())) return 1;
    SyncFileInfo info(path.c_str());
    // The denied look-up still counts as existing, but it must not claim the entry is a file.
    if (info.error != EACCES || !info.Exists() || info.IsFile()) return 2;
    if (open_file(path.c_str(), OPEN_READ, 0) != -1 || last_error() != EACCES) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(OsFile, MoveAcrossFileSystemsCopiesDataModeAndStreams) {
  struct stat shm, work;
  // The move must cross file systems, where a plain rename fails with EXDEV, so the test needs
  // /dev/shm on a device other than the scratch folder's.
  if (stat("/dev/shm", &shm) != 0 || stat(root_.c_str(), &work) != 0 || shm.st_dev == work.st_dev)
    GTEST_SKIP() << "no tmpfs at /dev/shm on another file system than the scratch folder";
  char tmpl[] = "/dev/shm/qvmove.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string src = std::string(tmpl) + "/f";
  std::string data(100000, 'q');
  WriteText(src, data);
  ASSERT_EQ(chmod(src.c_str(), 0751), 0);
  // The file system at /dev/shm may refuse user attributes, so the attribute is only checked after
  // the move when setting it worked here.
  bool streams = SetAttr(src, "user.note", "hello");

  // An existing destination must be replaced by the moved file.
  WriteText(P("dst"), "old");
  EXPECT_TRUE(move_file(src.c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), data);
  EXPECT_EQ(ModeOf(P("dst")), 0751);
  if (streams) {
    EXPECT_EQ(GetAttr(P("dst"), "user.note"), "hello");
  }
  EXPECT_TRUE(is_missing_path(src.c_str()));
  // The folder under /dev/shm lies outside the scratch folder, so it is removed here.
  delete_tree(tmpl);
}

TEST_F(OsFile, CopyFileCopiesDataModeAndStreams) {
  std::string data;
  // Because 7 and 256 share no factor, i * 7 walks through every byte value, zero included, so the
  // copy must keep arbitrary binary data.
  for (int i = 0; i < 50000; i++) data += static_cast<char>(i * 7);
  WriteText(P("src"), data);
  ASSERT_EQ(chmod(P("src").c_str(), 0604), 0);
  ASSERT_TRUE(SetAttr(P("src"), "user.a", "alpha"));
  // A 3000-byte value still fits the 4096-byte buffer of GetAttr.
  ASSERT_TRUE(SetAttr(P("src"), "user.b", std::string(3000, 'b')));
  WriteText(P("dst"), "something longer than nothing");

  EXPECT_TRUE(copy_file(P("src").c_str(), P("dst").c_str()));
  EXPECT_EQ(ReadText(P("dst")), data);
  EXPECT_EQ(ModeOf(P("dst")), 0604);
  EXPECT_EQ(GetAttr(P("dst"), "user.a"), "alpha");
  EXPECT_EQ(GetAttr(P("dst"), "user.b"), std::string(3000, 'b'));
  // Copying must leave the source unchanged.
  EXPECT_EQ(ReadText(P("src")), data);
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
  // With false the hidden ".hidden" is left out, so six names are expected.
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
  // The fifo is expected as ENTRY_NONE, and ".hidden" is still a plain file when looked at
  // directly.
  const Kind kinds[] = {{"file", ENTRY_FILE},    {"empty", ENTRY_EMPTY_FILE}, {"dir", ENTRY_FOLDER},
                        {"link", ENTRY_SYMLINK}, {"fifo", ENTRY_NONE},        {".hidden", ENTRY_FILE}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(SyncFileInfo(P(k.name).c_str()).GetEntryType(), k.type);
  }
  EXPECT_EQ(ReadText(P(raw)), "raw");

  names.clear();
  EXPECT_EQ(list_directory(names, root_.c_str(), true), 0);
  // Seven is the six earlier names plus ".hidden"; "." and ".." are not listed.
  EXPECT_EQ(names.size(), 7u);
  // Failures come back as the errno value instead of 0.
  EXPECT_EQ(list_directory(names, P("none").c_str(), true), ENOENT);
  EXPECT_EQ(list_directory(names, P("file").c_str(), true), ENOTDIR);
}

TEST_F(OsFile, CreateDirectory) {
  EXPECT_TRUE(create_directory(P("d").c_str()));
  EXPECT_TRUE(is_directory(P("d").c_str()));
  // Creating an existing folder again still succeeds, while create_directory_ex with a false last
  // argument reports EEXIST.
  EXPECT_TRUE(create_directory(P("d").c_str()));
  EXPECT_EQ(create_directory_ex(P("d").c_str(), 0777, false), -1);
  EXPECT_EQ(last_error(), EEXIST);
  WriteText(P("f"), "x");
  EXPECT_FALSE(create_directory(P("f").c_str()));
  // A missing parent is not made, and the failure is ENOENT.
  EXPECT_FALSE(create_directory(P("a/b").c_str()));
  EXPECT_EQ(last_error(), ENOENT);
  {
    // The umask 027 clears group write and all other bits: 0775 & ~027 = 0750.
    UmaskScope mask(027);
    EXPECT_EQ(create_directory_ex(P("m").c_str(), 0775, false), 0);
    EXPECT_EQ(ModeOf(P("m")), 0750);
  }
  EXPECT_TRUE(remove_directory(P("m").c_str()));
  // Removing "d/.." is refused.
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
  // Only /mnt, /media, one level below /media and one level below /run/media count; their
  // children, /run/media itself and names that merely start with "/mnt" do not.
  const Case cases[] = {
      {"/mnt", true},
      {"/media", true},
      {"/media/alice", true},
      {"/run/media/alice", true},
      {"/mnt/disk", false},
      {"/media/alice/disk", false},
      {"/run/media", false},
      {"/home/alice", false},
      {"/", false},
      {"/mntx", false},
      {"/run/media/alice/x", false},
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
  // Links on the way or at the last name give ELOOP; "..", ".", empty components, absolute and
  // empty paths give EINVAL; a missing parent without create_parents gives ENOENT.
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
  // None of the refused cases may have read through, written through or created anything in the
  // folder outside the root.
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
  // The parent "sub" is opened and the last name comes back through the out parameter.
  dir = open_parent_below_root(root.c_str(), "sub/leaf", false, &name);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(name, "leaf");
  close(dir);
}

}  // namespace
