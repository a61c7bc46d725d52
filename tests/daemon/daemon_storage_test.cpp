// The daemon's storage folder under abuse: a folder others may write to, a
// first start on a full disk, and counters at their limits.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/daemon/daemon_support.h"

namespace {

class StorageTest : public DaemonTest {
 protected:
  // A fresh private storage folder, made the one the configuration names.
  void NewStorage(const std::string& name, const std::string& extra = "") {
    storage = dir / name;
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    WriteConfig(extra);
  }
  // A file only its owner may read, which no planted link may change.
  std::string Victim(const std::string& name) {
    std::string path = dir / name;
    write_file(path, "victim\n");
    chmod(path.c_str(), 0600);
    return path;
  }
};

TEST_F(StorageTest, AFolderOthersCanWriteIsRefused) {
  WriteConfig();
  // What another local user could leave in such a folder: "sync.log" in
  // front of a file only root may write, "debug.txt" in front of a file that
  // does not exist yet, and the language report in front of a file to
  // overwrite (the override file makes the report due).
  std::string victim = Victim("victim");
  std::string created = dir / "created";
  ASSERT_EQ(symlink(victim.c_str(), (storage + "/sync.log").c_str()), 0);
  ASSERT_EQ(symlink(created.c_str(), (storage + "/debug.txt").c_str()), 0);
  write_file(storage + "/qvsync.lang.txt", "No such text\nKein solcher Text\n");
  ASSERT_EQ(symlink(victim.c_str(), (storage + "/qvsync.log").c_str()), 0);

  for (mode_t mode : {0777, 0770, 0702}) {
    ASSERT_EQ(chmod(storage.c_str(), mode), 0);
    Daemon d(dir, {"--config", conf});
    EXPECT_EQ(d.Wait(20), 1) << std::oct << mode;
    EXPECT_TRUE(contains(d.Stderr(), "Storage folder " + storage + "/ is writable by other users"))
        << d.Stderr();
    EXPECT_EQ(read_file(victim), "victim\n") << std::oct << mode;
    EXPECT_FALSE(file_exists(created)) << std::oct << mode;
    // Never changed by the daemon: it did not create the folder.
    struct stat st;
    ASSERT_EQ(stat(storage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

TEST_F(StorageTest, AFirstStartThatCannotSaveItsStateStops) {
  // A storage folder on a small file system of its own, in a mount namespace
  // of this test process.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("qvtest", storage.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{storage};

  // Room for the log only: the rest of the file system is taken.
  int log = open((storage + "/sync.log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(log, 0);
  ASSERT_EQ(fallocate(log, FALLOC_FL_KEEP_SIZE, 0, 256 << 10), 0);
  close(log);
  int filler = open((storage + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'f');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  WriteConfig();
  Daemon d(dir, {"--config", conf});
  EXPECT_EQ(d.Wait(20), 1);
  EXPECT_TRUE(contains(d.Stderr(), "Can't save the state files")) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Can't save the state files")) << Log();
  EXPECT_FALSE(file_exists(storage + "/settings.dat"));
  EXPECT_FALSE(file_exists(storage + "/sync.dat"));
}

TEST_F(StorageTest, CountersAtTheirLimitsStayThere) {
  WriteConfig();
  BencEntity settings;
  settings.init_dict();
  settings.set_int("runs_since_born", INT32_MAX);
  settings.set_int("runtime_since_born", INT32_MAX);
  settings.set_int64("rt", INT64_MAX);
  settings.set_int64("tu", INT64_MAX);
  settings.set_int64("td", INT64_MAX);
  settings.set_int("v", 0x2030007);
  size_t length = 0;
  char* bytes = settings.serialize(&length);
  write_file(storage + "/settings.dat", std::string(bytes, length));
  free(bytes);

  ASSERT_TRUE(RunOnce());
  BencEntity saved;
  ASSERT_TRUE(load_state(storage + "/settings.dat", &saved));
  EXPECT_EQ(saved.get_int64("runs_since_born", 0), INT32_MAX);
  EXPECT_EQ(saved.get_int64("runtime_since_born", 0), INT32_MAX);
  EXPECT_EQ(saved.get_int64("rt", 0), INT64_MAX);
  EXPECT_EQ(saved.get_int64("tu", 0), INT64_MAX);
  EXPECT_EQ(saved.get_int64("td", 0), INT64_MAX);
}

}  // namespace
