// The daemon's storage folder under abuse: a folder others may write to,
// links and pipes planted where its files belong, both copies of a state file
// damaged, a first start on a full disk, and counters at their limits; and
// its files, which only their owner may read even where others may read the
// folder.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/bencoded.h"
#include "tests/daemon/daemon_support.h"

namespace {

// Whether one line of the text holds every part.
bool has_line_with(const std::string& text, const std::vector<std::string>& parts) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& p : parts) all = all && contains(line, p);
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// The regular files of the folder whose mode lets group or others in, each
// as "name mode".
std::vector<std::string> open_to_others(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.push_back(std::string(e->d_name) + " " + mode);
      }
    }
    closedir(d);
  }
  return out;
}

// Whether the folder holds an entry whose name ends with `suffix`.
bool has_entry_ending(const std::string& folder, const std::string& suffix) {
  bool found = false;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      found = found ||
              (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    closedir(d);
  }
  return found;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The bytes of the folder's files named "<name>.<n>.bad", in byte order.
std::vector<std::string> bad_copies(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string entry = e->d_name;
      if (entry.rfind(name + ".", 0) == 0 && entry.size() > name.size() + 5 &&
          entry.compare(entry.size() - 4, 4, ".bad") == 0)
        out.push_back(read_file(folder + "/" + entry));
    }
    closedir(d);
  }
  return sorted(out);
}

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
    EXPECT_TRUE(contains(d.Stderr(), "Storage folder " + storage + "/ is writable by other users")) << d.Stderr();
    EXPECT_EQ(read_file(victim), "victim\n") << std::oct << mode;
    EXPECT_FALSE(file_exists(created)) << std::oct << mode;
    // Never changed by the daemon: it did not create the folder.
    struct stat st;
    ASSERT_EQ(stat(storage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

TEST_F(StorageTest, PlantedLinksAreNotFollowed) {
  struct Case {
    const char* name;   // the link in the storage folder
    bool dangling;      // points at a file that does not exist
    bool starts;        // the daemon still starts
    const char* extra;  // more configuration
  };
  const Case cases[] = {
      {"sync.log", false, false, ""},
      {"debug.txt", true, true, ""},
      {"qvsync.log", false, true, ""},  // the language report
      {"sync.lng", false, true, ""},
      {"qvsync.lang.txt", false, true, ""},
      {"profiler.dat", false, true, ", \"profiler_enabled\": true"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewStorage("s" + std::to_string(n++), c.extra);
    std::string victim = Victim(std::string("victim.") + c.name);
    std::string target = c.dangling ? dir / (std::string("created.") + c.name) : victim;
    ASSERT_EQ(symlink(target.c_str(), (storage + "/" + c.name).c_str()), 0);
    // An override file makes the language report due.
    if (strcmp(c.name, "qvsync.log") == 0)
      write_file(storage + "/qvsync.lang.txt", "No such text\nKein solcher Text\n");

    Daemon d(dir, {"--config", conf});
    if (c.starts) {
      ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait(10), 0);
      // profiler.dat is made afresh in place of the link.
      if (strcmp(c.name, "profiler.dat") != 0) {
        EXPECT_TRUE(has_line_with(Log(), {c.name, "not a regular file"})) << Log();
      }
    } else {
      EXPECT_EQ(d.Wait(20), 1);
      EXPECT_TRUE(has_line_with(d.Stderr(), {c.name, "not a regular file"})) << d.Stderr();
    }
    EXPECT_EQ(read_file(victim), "victim\n");
    if (c.dangling) {
      EXPECT_FALSE(file_exists(target));
    }
  }
}

TEST_F(StorageTest, PipesWhereFilesBelongAreRefused) {
  struct Case {
    const char* name;  // "" for the configuration file itself
    bool starts;
  };
  const Case cases[] = {{"", false}, {"sync.log", false}, {"debug.txt", true}, {"sync.lng", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewStorage("s" + std::to_string(n++));
    std::string pipe = *c.name ? storage + "/" + c.name : dir / "pipe.conf";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Daemon d(dir, {"--config", *c.name ? conf : pipe});
    if (c.starts) {
      ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait(10), 0);
      EXPECT_TRUE(has_line_with(Log(), {c.name, "not a regular file"})) << Log();
    } else {
      // Refused at once, not stuck on a pipe nobody writes to.
      EXPECT_EQ(d.Wait(10), 1);
      std::string named = *c.name ? c.name : pipe;
      EXPECT_TRUE(has_line_with(d.Stderr(), {named, "not a regular file"})) << d.Stderr();
    }
  }
}

TEST_F(StorageTest, DamagedStateFilesAreKeptAndReported) {
  // Intact state files from a first run.
  WriteConfig();
  ASSERT_TRUE(RunOnce());
  const std::string intact_settings = read_file(storage + "/settings.dat");
  const std::string intact_state = read_file(storage + "/sync.dat");
  ASSERT_FALSE(intact_state.empty());

  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> apply;
  };
  const Damage damages[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"zero-filled", [](const std::string& s) { return std::string(s.size(), '\0'); }},
      {"garbage", [](const std::string&) { return std::string("\x93garbage: not a state file\n"); }},
      {"first byte changed", [](const std::string& s) { return "x" + s.substr(1); }},
  };
  int n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    NewStorage("d" + std::to_string(n++));
    // The file and its backup both damaged, each in its own way of the kind.
    const std::string settings = damage.apply(intact_settings);
    const std::string settings_old = damage.apply(intact_settings + " ");
    const std::string state = damage.apply(intact_state);
    const std::string state_old = damage.apply(intact_state + " ");
    write_file(storage + "/settings.dat", settings);
    write_file(storage + "/settings.dat.old", settings_old);
    write_file(storage + "/sync.dat", state);
    write_file(storage + "/sync.dat.old", state_old);

    ASSERT_TRUE(RunOnce());
    std::string log = Log();
    EXPECT_TRUE(has_line_with(log, {"settings.dat", "no copy could be read", "settings", "device identity"})) << log;
    EXPECT_TRUE(has_line_with(log, {"sync.dat", "no copy could be read", "folder"})) << log;

    // The damaged bytes outlive the saves of the run.
    EXPECT_EQ(bad_copies(storage, "settings.dat"), sorted({settings, settings_old}));
    EXPECT_EQ(bad_copies(storage, "sync.dat"), sorted({state, state_old}));
    BencEntity loaded;
    EXPECT_TRUE(load_state(storage + "/settings.dat", &loaded));
    EXPECT_TRUE(load_state(storage + "/sync.dat", &loaded));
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
  write_file(storage + "/settings.dat", bencoded(settings));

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

// A storage folder others may read (which start-up accepts) under the usual
// umask: the log, the pid file, the folder's database with SQLite's files
// beside it, its journal, the delay list, a log archive, the profile and
// every other file
// are for their owner alone; those an older version left readable become
// private at the next start.
TEST_F(StorageTest, EveryFileIsForItsOwnerAlone) {
  ASSERT_EQ(chmod(storage.c_str(), 0755), 0);
  const std::string folder = dir / "shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/a.txt", "a file to index\n");
  WriteConfig(", \"profiler_enabled\": true, \"shared_folders\": [" + loopback_folder(fresh_secret(), folder) + "]");
  // Left by an older version: the log and a log staged for its archive.
  for (const char* name : {"sync.log", "sync.log.1.logtozip"}) {
    write_file(storage + "/" + name, "an older version's line\n");
    ASSERT_EQ(chmod((storage + "/" + name).c_str(), 0644), 0);
  }

  Daemon d(dir, {"--config", conf}, {}, [] { umask(022); });
  ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
  ASSERT_TRUE(eventually([&] {
    return has_entry_ending(storage, ".db") && has_entry_ending(storage, ".db-wal") &&
           has_entry_ending(storage, ".journal") && file_exists(storage + "/sync.log.1") &&
           file_exists(storage + "/FileDelayConfig") && file_exists(storage + "/profiler.dat");
  })) << Log();
  EXPECT_EQ(open_to_others(storage), std::vector<std::string>()) << "while running";
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(20), 0) << d.Stderr();
  EXPECT_EQ(open_to_others(storage), std::vector<std::string>()) << "after the end";
}
