// Two qvsync daemons on 127.0.0.1 with one folder key, each the other's
// known host: the merge of a tree of 50,000 folders and empty files (500
// folders of 99 empty files) from the first contact to equal root hashes,
// against the in-process merge of the same two trees (an empty one and a
// full one, with the merge controllers back to back and the entries taken
// into the tree). The ratio is what the transport, the tunnel, the sync
// thread and the files on disk cost. The second benchmark measures the time
// from a local change to the start of the peer's merge. Runs the qvsync
// binary built beside this benchmark's folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "bench/qvsync_binary.h"
#include "crypto/SyncSecret.h"
#include "tests/common/loopback_port.h"
#include "tests/sync/merge_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 99;

// The lines a daemon's log gains, read from where the last look ended.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // The next line holding `text` (searched from the last match on), waiting
  // up to `seconds`; the line, or "" after the time-out.
  std::string WaitFor(const std::regex& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t at;
      while ((at = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        if (std::regex_search(line, text)) return line;
      }
      if (Clock::now() > deadline) return "";
      if (!ReadMore()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Skips what the log holds now.
  void SkipAll() {
    while (ReadMore()) {
    }
    buffer_.clear();
  }

 private:
  bool ReadMore() {
    struct stat st;
    // A rotated log starts again from nothing.
    if (stat(path_.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < offset_) offset_ = 0;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    char chunk[65536];
    in.read(chunk, sizeof chunk);
    std::streamsize n = in.gcount();
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    offset_ += static_cast<size_t>(n);
    return true;
  }
  std::string path_;
  size_t offset_ = 0;
  std::string buffer_;
};

const std::regex kEqualRoot("root message, my hash: ([0-9A-F]{40}), remote hash \\1");
const std::regex kMergeStart("processing (get_)?root message");

struct Side {
  std::string dir, storage, folder, conf;
  uint16_t port = 0;
  pid_t pid = -1;
  std::string log() const { return storage + "/sync.log"; }
};

class Pair {
 public:
  explicit Pair(const char* name) {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    std::string secret = SyncSecret::GenerateV3().c_str();
    for (int n = 0; n < 2; n++) {
      Side& s = sides[n];
      s.dir = root_ + "/" + name + std::to_string(n);
      s.storage = s.dir + "-storage";
      s.folder = s.dir + "-folder";
      s.conf = s.dir + ".conf";
      mkdir(s.storage.c_str(), 0700);
      mkdir(s.folder.c_str(), 0755);
      s.port = ntohs(unused_loopback_port().sin_port);
    }
    for (int n = 0; n < 2; n++) {
      Side& s = sides[n];
      std::ofstream(s.conf) << "{\"storage_path\": \"" << s.storage
                            << "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"bench" << n
                            << "\", \"log_size\": 4000, \"listening_port\": " << s.port
                            << ", \"shared_folders\": [{\"secret\": \"" << secret << "\", \"dir\": \"" << s.folder
                            << "\", \"search_lan\": false, \"use_relay_server\": false, \"use_tracker\": false, "
                               "\"known_hosts\": [\"127.0.0.1:"
                            << sides[1 - n].port << "\"]}]}";
    }
  }
  ~Pair() {
    for (Side& s : sides) {
      if (s.pid <= 0) continue;
      kill(s.pid, SIGTERM);
      waitpid(s.pid, nullptr, 0);
    }
    if (!root_.empty()) {
      std::string cleanup = "rm -rf '" + root_ + "'";
      if (system(cleanup.c_str()) != 0) fprintf(stderr, "clean-up of %s failed\n", root_.c_str());
    }
  }
  bool ok() const { return !root_.empty() && sides[0].port && sides[1].port && sides[0].port != sides[1].port; }

  bool Start(Side& s, const std::string& binary) {
    s.pid = fork();
    if (s.pid == 0) {
      if (!freopen("/dev/null", "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(120);
      execl(binary.c_str(), binary.c_str(), "--config", s.conf.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    return s.pid > 0;
  }

  Side sides[2];

 private:
  std::string root_;
};

// The first side's folder with the tree of the benchmark.
void fill(const std::string& folder) {
  for (int d = 0; d < kFolders; d++) {
    std::string dir = folder + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerFolder; f++) {
      int fd = open((dir + "/e" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_TwoDaemonMerge(benchmark::State& state) {
  std::string binary = qvsync_binary_path();
  if (access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError("qvsync is not built beside the benchmarks");
    return;
  }
  for (auto _ : state) {
    Pair pair("merge");
    if (!pair.ok()) {
      state.SkipWithError("no temporary folder or port");
      return;
    }
    Side& a = pair.sides[0];
    Side& b = pair.sides[1];
    fill(a.folder);
    LogTail a_log(a.log()), b_log(b.log());
    auto index_start = Clock::now();
    pair.Start(a, binary);
    if (a_log.WaitFor(std::regex("finished periodic scan"), 600).empty()) {
      state.SkipWithError("the first daemon did not index its folder");
      return;
    }
    double index_seconds = seconds_since(index_start);
    pair.Start(b, binary);
    if (b_log.WaitFor(std::regex("Found peer"), 60).empty()) {
      state.SkipWithError("the daemons did not find each other");
      return;
    }
    auto contact = Clock::now();
    if (b_log.WaitFor(kEqualRoot, 1200).empty()) {
      state.SkipWithError("the trees did not become equal");
      return;
    }
    double merge_seconds = seconds_since(contact);
    state.SetIterationTime(merge_seconds);
    state.counters["entries"] = kFolders * (kFilesPerFolder + 1);
    state.counters["index_s"] = index_seconds;
  }
}
BENCHMARK(BM_TwoDaemonMerge)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same two trees merged in one process: an empty requester and the
// full responder, entries taken into the requester's tree.
void BM_InProcessMerge(benchmark::State& state) {
  using namespace merge_test;
  uint8_t id[20];
  memset(id, 0xD1, sizeof id);
  foundation_settings::set_peer_id(id);
  Keys keys = folder_keys();
  SyncFileEntryTree full{qstring(kRoot)};
  for (int d = 0; d < kFolders; d++) {
    std::string dir = "d" + std::to_string(d);
    put(full, *keys.rw, {.path = dir, .type = SyncFileEntry::kFolder});
    for (int f = 0; f < kFilesPerFolder; f++)
      put(full, *keys.rw, {.path = dir + "/e" + std::to_string(f), .type = SyncFileEntry::kEmpty});
  }
  full.GetTreeHash();
  size_t accepted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto empty = std::make_unique<SyncFileEntryTree>(qstring(kRoot));
    state.ResumeTiming();
    BackToBack b(*empty, full, keys.rw, keys.rw);
    Outcome out = b.Run();
    accepted = out.accepted_by_requester;
    state.PauseTiming();
    empty.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(accepted);
}
BENCHMARK(BM_InProcessMerge)->Unit(benchmark::kMillisecond);

// From a new folder made on one side (each side in turn) to the start of the
// peer's next merge, and to the folder on the peer's disk.
void BM_ChangeToPeersMerge(benchmark::State& state) {
  std::string binary = qvsync_binary_path();
  if (access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError("qvsync is not built beside the benchmarks");
    return;
  }
  Pair pair("change");
  if (!pair.ok()) {
    state.SkipWithError("no temporary folder or port");
    return;
  }
  LogTail logs[2] = {LogTail(pair.sides[0].log()), LogTail(pair.sides[1].log())};
  pair.Start(pair.sides[0], binary);
  pair.Start(pair.sides[1], binary);
  // Both up and merged once (empty trees).
  if (logs[0].WaitFor(kEqualRoot, 120).empty()) {
    state.SkipWithError("no first merge");
    return;
  }
  int n = 0;
  double to_merge = 0, to_disk = 0, worst = 0;
  for (auto _ : state) {
    Side& here = pair.sides[n % 2];
    Side& there = pair.sides[1 - n % 2];
    LogTail& peer_log = logs[1 - n % 2];
    peer_log.SkipAll();
    std::string name = "/change" + std::to_string(n++);
    auto made = Clock::now();
    mkdir((here.folder + name).c_str(), 0755);
    if (peer_log.WaitFor(kMergeStart, 120).empty()) {
      state.SkipWithError("the peer did not merge");
      return;
    }
    double merge_s = seconds_since(made);
    struct stat st;
    while (stat((there.folder + name).c_str(), &st) != 0) {
      if (seconds_since(made) > 120) {
        state.SkipWithError("the folder did not arrive");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double disk_s = seconds_since(made);
    state.SetIterationTime(merge_s);
    to_merge += merge_s;
    to_disk += disk_s;
    worst = std::max(worst, merge_s);
    // The merges that follow (the peer's notice back) end before the next
    // change, so that their lines are not taken for its merge.
    peer_log.WaitFor(kEqualRoot, 60);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  if (n) {
    state.counters["to_merge_s"] = to_merge / n;
    state.counters["to_disk_s"] = to_disk / n;
    state.counters["worst_to_merge_s"] = worst;
  }
}
BENCHMARK(BM_ChangeToPeersMerge)->UseManualTime()->Iterations(6)->Unit(benchmark::kSecond);

}  // namespace
