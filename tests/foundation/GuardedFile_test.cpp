// Guarded state files: what a save leaves behind, which candidate a load
// takes (and when it refuses a damaged or far too large one), what it keeps
// for its owner when nothing loads, and that a process killed at any point of
// its saves always leaves a complete state to load.
#include "foundation/GuardedFile.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "tests/common/bencoded.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// Tells a missing file from an empty one.
std::string Read(const std::string& path) { return read_file(path, "<missing>"); }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int CountBadCopies(const TempDir& dir, const std::string& base) {
  int n = 0;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, base.size() + 1, base + ".") == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".bad") == 0 &&
          name.find_first_not_of("0123456789", base.size() + 1) == name.size() - 4)
        n++;
    }
    closedir(d);
  }
  return n;
}

struct Seen {
  bool accept = true;
  std::string refuse;  // data refused even when accepting
  int calls = 0;
  std::string data;
};

bool Remember(const void* data, size_t length, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  seen->calls++;
  std::string got(static_cast<const char*>(data), length);
  if (!seen->accept || got == seen->refuse) return false;
  seen->data = got;
  return true;
}

bool Save(const std::string& path, const std::string& data, Seen* seen = nullptr) {
  Seen any;
  return save_file_guarded(path.c_str(), data.data(), data.size(), Remember, seen ? seen : &any);
}

TEST(GuardedFile, SavesLeaveTheFileAndTheBackup) {
  TempDir dir;
  std::string p = dir / "settings.dat";
  ASSERT_TRUE(Save(p, "d3:fooi1ee"));
  std::string first = Read(p);
  EXPECT_EQ(first.size(), 66u);
  EXPECT_EQ(first.substr(0, 17), "d10:.fileguard40:");
  EXPECT_FALSE(Exists(p + ".new"));
  EXPECT_FALSE(Exists(p + ".old"));

  ASSERT_TRUE(Save(p, "d3:fooi2ee"));
  EXPECT_EQ(Read(p + ".old"), first);
  EXPECT_FALSE(Exists(p + ".new"));
  Seen seen;
  EXPECT_EQ(load_file_guarded(p.c_str(), Remember, &seen), GUARDED_LOADED);
  EXPECT_EQ(seen.data, "d3:fooi2ee");

  // Data that is no dictionary is kept as it is.
  ASSERT_TRUE(Save(p, "li1ei2ee"));
  EXPECT_EQ(Read(p), "li1ei2ee");
}

// What each flush of a save saw: the path of the flushed descriptor and the
// content under the state file's name at that moment.
struct Flush {
  std::string target;
  std::string state;
};
std::vector<Flush> g_flushes;
std::string g_state_path;

int RecordFlush(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target);
  g_flushes.push_back(
      {n > 0 ? std::string(target, static_cast<size_t>(n)) : "?", read_file(g_state_path, "<missing>")});
  return fsync(fd);
}

TEST(GuardedFile, TheFolderIsFlushedAfterTheRenameSoTheNewNameSurvivesAPowerCut) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  g_state_path = std::string(real) + "/state.dat";
  ASSERT_TRUE(Save(g_state_path, "d1:ai1ee"));
  g_flushes.clear();
  set_fsync_call_for_test(RecordFlush);
  bool saved = Save(g_state_path, "d1:ai2ee");
  set_fsync_call_for_test(nullptr);
  ASSERT_TRUE(saved);
  // First the new copy's bytes, before it has the state file's name; last the
  // folder, once the name holds the new state.
  ASSERT_EQ(g_flushes.size(), 2u);
  EXPECT_EQ(g_flushes[0].target, g_state_path + ".new");
  EXPECT_EQ(g_flushes[0].state.find("i2e"), std::string::npos);
  EXPECT_EQ(g_flushes[1].target, real);
  EXPECT_NE(g_flushes[1].state.find("i2e"), std::string::npos) << g_flushes[1].state;
}

TEST(GuardedFile, AFailedSaveLeavesTheCurrentFile) {
  TempDir dir;
  std::string p = dir / "state.dat";
  ASSERT_TRUE(Save(p, "d1:ai1ee"));
  std::string current = Read(p);

  // Refused on reading back: the new copy stays for inspection.
  Seen refuse;
  refuse.accept = false;
  EXPECT_FALSE(Save(p, "d1:ai2ee", &refuse));
  EXPECT_EQ(Read(p), current);
  EXPECT_TRUE(Exists(p + ".new"));
  EXPECT_FALSE(Exists(p + ".old"));

  // Cannot be written at all: nothing is left behind.
  ASSERT_EQ(unlink((p + ".new").c_str()), 0);
  ASSERT_EQ(mkdir((p + ".new").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((p + ".new/x").c_str(), 0755), 0);  // a folder in the way
  EXPECT_FALSE(Save(p, "d1:ai3ee"));
  EXPECT_EQ(Read(p), current);
  EXPECT_FALSE(Save((dir / "no/such/folder").c_str(), "d1:ai3ee"));
}

TEST(GuardedFile, AFlippedByteMakesTheLoadComeFromTheBackup) {
  TempDir dir;
  std::string p = dir / "sync.dat";
  ASSERT_TRUE(Save(p, "d5:statei1ee"));
  ASSERT_TRUE(Save(p, "d5:statei2ee"));
  std::string bytes = Read(p);
  bytes[bytes.size() - 3] = '9';  // "i2e" becomes "i9e": still parses
  write_file(p, bytes);

  Seen seen;
  EXPECT_EQ(load_file_guarded(p.c_str(), Remember, &seen), GUARDED_LOADED_BACKUP);
  EXPECT_EQ(seen.data, "d5:statei1ee");
  EXPECT_EQ(seen.calls, 1);  // the damaged file never reached the callback
  EXPECT_EQ(CountBadCopies(dir, "sync.dat"), 1);
  EXPECT_EQ(Read(p), bytes);  // the damaged file stays where it was
}

TEST(GuardedFile, WhichCandidateALoadTakes) {
  const std::string cur = "d1:vi3ee", fresh = "d1:vi4ee", old = "d1:vi2ee";
  enum Form { kMissing, kGood, kDamaged, kRefused, kPlain };
  struct Case {
    const char* what;
    Form p, p_new, p_old;
    int code;
    std::string loaded;  // "" when nothing is loaded
    int bad_copies;
  };
  const Case cases[] = {
      {"the file", kGood, kGood, kGood, GUARDED_LOADED, cur, 0},
      {"missing file, valid .new", kMissing, kGood, kMissing, GUARDED_LOADED_BACKUP, fresh, 0},
      {"damaged file, no .new, valid .old", kDamaged, kMissing, kGood, GUARDED_LOADED_BACKUP, old, 1},
      {"damaged file and .new, valid .old", kDamaged, kDamaged, kGood, GUARDED_LOADED_BACKUP, old, 2},
      {"refused file, valid .old", kRefused, kMissing, kGood, GUARDED_LOADED_BACKUP, old, 0},
      {"nothing", kMissing, kMissing, kMissing, GUARDED_NOT_LOADED, "", 0},
      {"only damaged copies", kDamaged, kMissing, kDamaged, GUARDED_LOADED_DAMAGED, "damaged", 2},
      {"damaged file, refused .old", kDamaged, kMissing, kRefused, GUARDED_LOADED_DAMAGED, "damaged", 1},
      {"file without a guard", kPlain, kGood, kGood, GUARDED_LOADED, cur, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string p = dir / "state.dat";
    Seen seen;
    seen.refuse = "d7:refusedi1ee";
    auto make = [&](const std::string& path, Form form, const std::string& data) {
      switch (form) {
        case kMissing: break;
        case kGood:
          Save(path + ".tmp", data);
          ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
          break;
        case kDamaged:
          write_file(path,
                     "d10:.fileguard40:0000000000000000000000000000000000000000"
                     "7:damagedi1ee");
          break;
        case kRefused:
          Save(path + ".tmp", "d7:refusedi1ee");
          ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
          break;
        case kPlain: write_file(path, data); break;
      }
    };
    make(p, c.p, cur);
    make(p + ".new", c.p_new, fresh);
    make(p + ".old", c.p_old, old);
    EXPECT_EQ(load_file_guarded(p.c_str(), Remember, &seen), c.code);
    if (c.loaded.empty()) {
      EXPECT_EQ(seen.calls, 0);
    } else if (c.loaded == "damaged") {
      EXPECT_EQ(seen.data, "d7:damagedi1ee");
    } else {
      EXPECT_EQ(seen.data, c.loaded);
    }
    int bad =
        CountBadCopies(dir, "state.dat") + CountBadCopies(dir, "state.dat.new") + CountBadCopies(dir, "state.dat.old");
    EXPECT_EQ(bad, c.bad_copies);
  }
}

TEST(GuardedFile, WhenNothingLoadsTheUnusableCopiesAreMovedAsideForTheOwner) {
  TempDir dir;
  const std::string p = dir / "state.dat";
  const std::string damaged =
      "d10:.fileguard40:0000000000000000000000000000000000000000"
      "1:xi1ee";
  auto setup = [&] {
    write_file(p, "not bencode");
    write_file(p + ".old", damaged);
  };
  Seen seen;
  seen.accept = false;

  // Without a report nothing is said (the guard mismatch is copied, as
  // always).
  setup();
  EXPECT_EQ(load_file_guarded(p.c_str(), Remember, &seen), GUARDED_NOT_LOADED);
  EXPECT_EQ(Read(p), "not bencode");
  EXPECT_EQ(CountBadCopies(dir, "state.dat"), 0);

  // With one, every unusable candidate is counted, and those without a copy
  // are kept out of the way of the owner's next save when it asks.
  TempDir again;
  const std::string q = again / "state.dat";
  write_file(q, "not bencode");
  write_file(q + ".old", damaged);
  GuardedLoadReport report;
  EXPECT_EQ(load_file_guarded(q.c_str(), Remember, &seen, &report), GUARDED_NOT_LOADED);
  EXPECT_EQ(report.unusable, 2);
  ASSERT_EQ(report.uncopied.size(), 1u);
  EXPECT_STREQ(report.uncopied[0].c_str(), q.c_str());
  EXPECT_TRUE(Exists(q));  // the owner decides
  keep_unusable_candidates(report);
  EXPECT_FALSE(Exists(q));
  ASSERT_EQ(CountBadCopies(again, "state.dat"), 1);
  EXPECT_EQ(CountBadCopies(again, "state.dat.old"), 1);
  EXPECT_EQ(Read(q + ".old"), damaged);
  ASSERT_TRUE(Save(q, "d1:vi1ee"));
  EXPECT_EQ(CountBadCopies(again, "state.dat"), 1);
}

TEST(GuardedFile, AFileFarTooLargeIsNeverRead) {
  TempDir dir;
  const std::string p = dir / "state.dat";
  ASSERT_TRUE(Save(p + ".old", "d1:vi2ee"));
  // Sparse: no disk is used for it.
  write_file(p, "d");
  ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(kMaxStateFileSize) + 1), 0);
  Seen seen;
  EXPECT_EQ(load_file_guarded(p.c_str(), Remember, &seen), GUARDED_LOADED_BACKUP);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data, "d1:vi2ee");
}

// The state a test process saves as its n-th: a dictionary whose payload
// length and bytes follow from n, so a load can tell a complete one.
std::string StateOf(int64_t n) {
  std::string payload(static_cast<size_t>((n * 7919) % 20000), static_cast<char>('a' + n % 26));
  return "d5:counti" + std::to_string(n) + "e7:payload" + std::to_string(payload.size()) + ":" + payload + "e";
}

bool LoadState(const std::string& path, int64_t* n, int* code) {
  BencEntity value;
  *code = load_file_guarded(path.c_str(), BencEntity::parse_file_callback, &value);
  if (*code != GUARDED_LOADED && *code != GUARDED_LOADED_BACKUP) return false;
  *n = value.get_int64("count", -1);
  return bencoded(value) == StateOf(*n);
}

TEST(GuardedFileCrash, AKilledSaverAlwaysLeavesACompleteState) {
  TempDir dir;
  std::string path = dir / "state.dat";
  ASSERT_TRUE(Save(path, StateOf(0)));
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int64_t base = 0;
  int by_code[4] = {0, 0, 0, 0};
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      for (int64_t n = base + 1;; n++) {
        // Announced before the save starts: the parent then knows the newest
        // state that may be on disk.
        if (write(progress[1], &n, sizeof n) != sizeof n) _exit(2);
        std::string s = StateOf(n);
        BencEntity back;
        if (!save_file_guarded(path.c_str(), s.data(), s.size(), BencEntity::parse_file_callback, &back)) _exit(3);
      }
    }
    close(progress[1]);
    // Let a few saves start, then kill at a random moment of the next ones.
    int64_t started = base;
    int wait_for = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < wait_for; i++)
      ASSERT_EQ(read(progress[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << WEXITSTATUS(status);
    int64_t n = 0;
    while (read(progress[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) started = n;
    close(progress[0]);

    int64_t loaded = -1;
    int code = -1;
    ASSERT_TRUE(LoadState(path, &loaded, &code)) << "code " << code << ", count " << loaded;
    EXPECT_GE(loaded, base);
    EXPECT_LE(loaded, started);
    by_code[code]++;
    base = loaded;
  }
  // Most rounds find the file itself; the point is that none finds damage.
  EXPECT_GT(by_code[GUARDED_LOADED], 0);
}

}  // namespace

// State files are private to the user: a symbolic link found (or planted)
// under a state file's name is never read and never written through.
namespace {

bool accept_all(const void*, size_t, void*) { return true; }

TEST(StateFileLinks, LinksUnderAStateFileNameAreNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string outside = dir / "outside.dat";
  const std::string content = "d3:keyi1ee";
  write_file(outside, content);
  const std::string state = dir / "sync.dat";

  // Reading: the link itself and every fallback name.
  for (const char* suffix : {"", ".new", ".old"}) ASSERT_EQ(symlink(outside.c_str(), (state + suffix).c_str()), 0);
  size_t length = 99;
  int status = 0;
  char* data = read_guarded_file(state.c_str(), &length, &status, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  free(data);
  EXPECT_EQ(load_file_guarded(state.c_str(), accept_all, nullptr), GUARDED_NOT_LOADED);

  // Writing replaces the links by regular files and leaves their target alone.
  const std::string saved = "d3:newi2ee";
  ASSERT_TRUE(save_file_guarded(state.c_str(), saved.data(), saved.size(), accept_all, nullptr));
  EXPECT_EQ(read_file(outside), content);
  struct stat st;
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(load_file_guarded(state.c_str(), accept_all, nullptr), GUARDED_LOADED);
}

}  // namespace
