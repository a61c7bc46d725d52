// Two daemons on 127.0.0.1 that share a folder key: each knows the other
// only as a known host (no search of the local network, no relay, no
// tracker). What one side does to the folder's structure (folders, empty
// files, symbolic links, deletions, renames) appears on the other, both
// end their merges on equal root hashes, and a change starts the peer's
// merge within seconds. A daemon killed in the middle merges afresh after
// its restart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/common/loopback_port.h"
#include "tests/daemon/daemon_support.h"

namespace {

uint16_t free_port() { return ntohs(unused_loopback_port().sin_port); }

// One device: its storage, its copy of the folder and its configuration.
struct Side {
  std::string name;
  std::string storage;
  std::string folder;
  std::string conf;
  uint16_t port = 0;
  std::unique_ptr<Daemon> daemon;

  std::string Log() const { return read_file(storage + "/sync.log"); }
};

// What a folder holds, as sorted lines: "d path", "f path size", "l path ->
// target"; the ".sync" folder is the device's own.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    if (rel.empty() && name == ".sync") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      out->push_back("l " + path + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back("d " + path);
      walk(root, path, out);
    } else {
      out->push_back("f " + path + " " + std::to_string(st.st_size));
    }
  }
}
std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> out;
  walk(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The two hashes of the last merge a log shows (this side's root, the
// peer's), empty when none.
std::pair<std::string, std::string> last_merge_hashes(const std::string& log) {
  static const std::regex line("processing (?:get_)?root message, my hash: ([0-9A-F]{40}), remote hash ([0-9A-F]{40})");
  std::pair<std::string, std::string> last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    last = {(*it)[1].str(), (*it)[2].str()};
  return last;
}
bool last_merge_equal(const std::string& log) {
  auto [mine, theirs] = last_merge_hashes(log);
  return !mine.empty() && mine == theirs;
}

// Polls until `done` holds; false after the time-out.
bool eventually(const std::function<bool()>& done, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DaemonPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    secret = SyncSecret::GenerateV3().c_str();
    ASSERT_EQ(secret[0], 'D');
    sides[0].name = "a";
    sides[1].name = "b";
    for (Side& s : sides) {
      s.storage = dir / (s.name + "-storage");
      s.folder = dir / (s.name + "-folder");
      s.conf = dir / (s.name + ".conf");
      ASSERT_EQ(mkdir(s.storage.c_str(), 0700), 0);
      ASSERT_EQ(mkdir(s.folder.c_str(), 0755), 0);
      s.port = free_port();
      ASSERT_NE(s.port, 0);
    }
    ASSERT_NE(sides[0].port, sides[1].port);
    for (int n = 0; n < 2; n++) {
      Side& s = sides[n];
      const Side& other = sides[1 - n];
      write_file(s.conf, "{\"storage_path\": \"" + s.storage + "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"" +
                             s.name + "\", \"listening_port\": " + std::to_string(s.port) +
                             ", \"shared_folders\": [{\"secret\": \"" + secret + "\", \"dir\": \"" + s.folder +
                             "\", \"search_lan\": false, \"use_relay_server\": false, \"use_tracker\": false, "
                             "\"known_hosts\": [\"127.0.0.1:" +
                             std::to_string(other.port) + "\"]}]}");
    }
  }

  void Start(Side& s) {
    size_t from = s.Log().size();
    s.daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", s.conf});
    ASSERT_TRUE(wait_for_text(s.storage + "/sync.log", "Core is up", from)) << s.daemon->Stderr();
  }
  void StopAll() {
    for (Side& s : sides) {
      if (!s.daemon) continue;
      s.daemon->Signal(SIGTERM);
      EXPECT_EQ(s.daemon->Wait(20), 0) << s.daemon->Stderr();
      s.daemon.reset();
    }
  }
  // Both copies of the folder hold the same structure, and it is `want`
  // when given.
  bool Converged(const std::vector<std::string>* want = nullptr) {
    std::vector<std::string> a = tree_of(sides[0].folder), b = tree_of(sides[1].folder);
    return a == b && (!want || a == *want);
  }
  std::string Trees() {
    return "a:\n" + joined(tree_of(sides[0].folder)) + "b:\n" + joined(tree_of(sides[1].folder));
  }

  TempDir dir;
  std::string secret;
  Side sides[2];
};

}  // namespace

// The structure made on one side before either starts, then changes on
// both sides while they run: each arrives on the other, deletions land in
// the other side's archive, a renamed folder of empty files converges, and
// the last merges of both sides end on equal root hashes.
TEST_F(DaemonPeersTest, TheStructureOfTheFolderConverges) {
  Side& a = sides[0];
  Side& b = sides[1];
  ASSERT_EQ(mkdir((a.folder + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((a.folder + "/docs/deep").c_str(), 0755), 0);
  write_file(a.folder + "/docs/empty.txt", "");
  write_file(a.folder + "/docs/deep/also-empty", "");
  ASSERT_EQ(symlink("docs/empty.txt", (a.folder + "/link").c_str()), 0);
  Start(a);
  Start(b);
  std::vector<std::string> want = {"d docs", "d docs/deep", "f docs/deep/also-empty 0", "f docs/empty.txt 0",
                                   "l link -> docs/empty.txt"};
  ASSERT_TRUE(eventually([&] { return Converged(&want); }, 60)) << Trees() << b.Log();

  // Made on the other side while both run.
  ASSERT_EQ(mkdir((b.folder + "/photos").c_str(), 0755), 0);
  write_file(b.folder + "/photos/none-yet", "");
  ASSERT_EQ(symlink("/nowhere/at/all", (b.folder + "/photos/dangling").c_str()), 0);
  want = {"d docs", "d docs/deep", "d photos", "f docs/deep/also-empty 0", "f docs/empty.txt 0",
          "f photos/none-yet 0", "l link -> docs/empty.txt", "l photos/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(&want); }, 60)) << Trees();

  // A folder deleted there goes to the archive here.
  ASSERT_EQ(unlink((b.folder + "/docs/deep/also-empty").c_str()), 0);
  ASSERT_EQ(rmdir((b.folder + "/docs/deep").c_str()), 0);
  want = {"d docs", "d photos", "f docs/empty.txt 0", "f photos/none-yet 0", "l link -> docs/empty.txt",
          "l photos/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(&want); }, 60)) << Trees();
  EXPECT_TRUE(file_exists(a.folder + "/.sync/Archive/docs/deep/also-empty")) << a.Log();

  // A renamed folder of empty files.
  ASSERT_EQ(rename((a.folder + "/photos").c_str(), (a.folder + "/pictures").c_str()), 0);
  want = {"d docs", "d pictures", "f docs/empty.txt 0", "f pictures/none-yet 0", "l link -> docs/empty.txt",
          "l pictures/dangling -> /nowhere/at/all"};
  ASSERT_TRUE(eventually([&] { return Converged(&want); }, 60)) << Trees();

  // Both sides' last merges compare equal roots.
  EXPECT_TRUE(eventually([&] { return last_merge_equal(a.Log()) && last_merge_equal(b.Log()); }, 60))
      << a.Log() << b.Log();
  EXPECT_EQ(a.Log().find("already pending"), std::string::npos);
  EXPECT_EQ(b.Log().find("already pending"), std::string::npos);
  // Each change was carried by a notice or by the driving side's own task,
  // not by the slow schedule of tunnel peers.
  std::string logs = a.Log() + b.Log();
  EXPECT_TRUE(contains(logs, "\"SyncState\" invoked: timer, reason:OnReceivedStateNotify") ||
              contains(logs, "\"SyncState\" invoked: immediately, reason:OnReceivedStateNotify"))
      << logs;
  StopAll();
}

// A daemon killed while it merges: after its restart both sides merge
// afresh (the survivor holds nothing "pending" for it) and converge.
TEST_F(DaemonPeersTest, ADaemonKilledInTheMiddleOfAMergeMergesAfreshAfterItsRestart) {
  Side& a = sides[0];
  Side& b = sides[1];
  std::vector<std::string> want;
  for (int d = 0; d < 40; d++) {
    std::string dir_name = "dir" + std::to_string(100 + d);
    ASSERT_EQ(mkdir((a.folder + "/" + dir_name).c_str(), 0755), 0);
    want.push_back("d " + dir_name);
    for (int f = 0; f < 50; f++) {
      std::string name = dir_name + "/e" + std::to_string(100 + f);
      write_file(a.folder + "/" + name, "");
      want.push_back("f " + name + " 0");
    }
  }
  std::sort(want.begin(), want.end());
  Start(a);
  ASSERT_TRUE(wait_for_text(a.storage + "/sync.log", "tree path \"dir139/e149\"", 0, 60));
  Start(b);
  // The merge is under way once b has taken the first entries.
  ASSERT_TRUE(wait_for_text(b.storage + "/sync.log", "processing files message", 0, 60)) << b.Log();
  b.daemon->Signal(SIGKILL);
  ASSERT_EQ(b.daemon->Wait(10), 128 + SIGKILL);
  b.daemon.reset();
  size_t a_from = a.Log().size();
  Start(b);
  ASSERT_TRUE(eventually([&] { return Converged(&want); }, 90)) << Trees().size();
  EXPECT_TRUE(eventually([&] { return last_merge_equal(a.Log()) && last_merge_equal(b.Log()); }, 60));
  EXPECT_FALSE(contains(a.Log().substr(a_from), "already pending")) << a.Log().substr(a_from);
  StopAll();
}
