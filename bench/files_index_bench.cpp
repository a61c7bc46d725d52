// The first index of a folder by its files controller, as a new folder gets
// it: a full scan that checks every name and hashes every file into an
// entry, with the disk I/O thread and the sync thread at work. Two shapes:
// 50,000 files of 1-6 KiB in 100 folders (files per second) and one file of
// 1 GiB (MB/s). The same 50,000 files, indexed, then have their folders
// renamed and then removed, each change a new version of every entry, as the
// watcher reports them (BM_RenameThenRemove), or a peer deletes them all
// (BM_PeerDeletes). The daemon's memory after
// indexing 100,000 files is measured by running the qvsync binary
// (BM_Daemon_RssAfterIndexing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/files_controller_host.h"
#include "bench/qvsync_binary.h"
#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderNotify.h"
#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/SockAddr.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "transfer/diskio.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string make_temp_dir() {
  char tmpl[] = "/tmp/qvbench.XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

void remove_tree(const std::string& path) {
  std::string command = "rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

bool write_bytes(const std::string& path, const std::vector<char>& bytes, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    size_t n = std::min(bytes.size(), size - done);
    ssize_t w = write(fd, bytes.data(), n);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  return done == size;
}

std::string folder_key_text() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 17 + 5);
  return std::string("A") + base32_encode(raw, sizeof raw).c_str();
}

// The files controller's threads; each second the scanner and the
// controller at work tick, as in the core.
class Host : public FilesControllerHost {
 public:
  using FilesControllerHost::FilesControllerHost;
  // The threads stop before the controller the seconds tick reads goes.
  ~Host() override { Stop(); }
  void SecondsTick() override {
    SyncFolderScanner::Tick();
    if (controller) controller->Tick();
  }

  // Indexes the folder from scratch; the seconds it took. With `keep` the
  // controller stays at work until Drop.
  double Index(const std::string& root, bool keep = false) {
    auto journal = std::make_shared<FolderJournal>();
    journal->Open(1, 1);
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(folder_key_text().c_str());
    auto start = SteadyClock::now();
    std::shared_ptr<SyncFilesController> c = SyncFilesController::Create(0);
    {
      CoreLock lock;
      c->Init(root.c_str(), key, true, false, nullptr, journal);
      controller = c;
    }
    c->StartPeriodicScan();
    for (;;) {
      {
        CoreLock lock;
        if (c->GetLastFullScanTime() != 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    {
      CoreLock lock;
      entries = 0;
      for (auto it = c->GetTree()->Begin(); it != c->GetTree()->End(); it.Next()) entries++;
    }
    if (!keep) Drop();
    return seconds;
  }
  void Drop() {
    std::shared_ptr<SyncFilesController> c;
    {
      CoreLock lock;
      c.swap(controller);
    }
    if (c) c->Shutdown();
  }

  // Hands the watcher's changes over until the controller's entries below
  // the folders named `prefix`... are `count` in the state; the seconds it
  // took from `start`, or -1 after ten minutes.
  double WaitForEntries(const char* prefix, int state, int64_t count, SteadyClock::time_point start) {
    SyncFolderNotify& watcher = SyncFolderScanner::ExistingInstance()->GetWatcher();
    for (;;) {
      if (SteadyClock::now() - start > std::chrono::minutes(10)) return -1;
      watcher.ProcessQueue();
      int64_t n = 0;
      {
        CoreLock lock;
        for (auto it = controller->GetTree()->Begin(); it != controller->GetTree()->End(); it.Next()) {
          SyncFileEntry* e = it.Get()->entry;
          if (e && e->GetState() == state && strncmp(e->GetLogicalPath().c_str(), prefix, strlen(prefix)) == 0) n++;
        }
      }
      if (n >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  }

  std::shared_ptr<SyncFilesController> controller;
  int64_t entries = 0;
};

// The CPU time of every thread of the process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 500 files of 1-6 KiB in each of the folders d0 ... d99 of `root`; their
// bytes in all.
int64_t make_small_files(const std::string& root) {
  std::vector<char> bytes(6144);
  std::mt19937 random(16);
  for (char& b : bytes) b = static_cast<char>(random());
  std::uniform_int_distribution<size_t> size(1024, 6144);
  int64_t total = 0;
  for (int d = 0; d < 100; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 500; f++) {
      size_t n = size(random);
      bytes[0] = static_cast<char>(f);  // no two files alike
      bytes[1] = static_cast<char>(d);
      write_bytes(dir + "/f" + std::to_string(f), bytes, n);
      total += static_cast<int64_t>(n);
    }
  }
  return total;
}

void BM_Index_50000SmallFiles(benchmark::State& state) {
  std::string base = make_temp_dir();
  std::string root = base + "/folder";
  mkdir((base + "/storage").c_str(), 0700);
  mkdir(root.c_str(), 0755);
  const int64_t total = make_small_files(root);
  double seconds = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    Host host(base + "/storage");
    seconds = host.Index(root);
    entries = host.entries;
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["files_per_s"] = 50000.0 / seconds;
  state.counters["MB_per_s"] = static_cast<double>(total) / 1e6 / seconds;
  state.counters["entries"] = static_cast<double>(entries);
  remove_tree(base);
}
BENCHMARK(BM_Index_50000SmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The 100 folders renamed (50,100 entries moved, as many old ones removed),
// then removed (50,100 removals), each step timed until the controller holds
// every new version. The watcher's changes wait about a second before they
// are looked at.
void BM_RenameThenRemove_50000Files(benchmark::State& state) {
  std::string base = make_temp_dir();
  std::string root = base + "/folder";
  mkdir((base + "/storage").c_str(), 0700);
  mkdir(root.c_str(), 0755);
  make_small_files(root);
  constexpr int64_t kEntries = 100 * 501;
  double rename_seconds = 0, remove_seconds = 0, cpu_seconds = 0;
  const bool notifications = g_settings.enable_file_system_notifications;
  g_settings.enable_file_system_notifications = true;
  for (auto _ : state) {
    Host host(base + "/storage");
    host.Index(root, true);
    const double cpu_start = process_cpu_seconds();
    auto start = SteadyClock::now();
    bool renamed = true;
    for (int d = 0; d < 100 && renamed; d++)
      renamed = rename((root + "/d" + std::to_string(d)).c_str(), (root + "/r" + std::to_string(d)).c_str()) == 0;
    if (!renamed) {
      state.SkipWithError("a rename failed");
      break;
    }
    rename_seconds = host.WaitForEntries("r", SyncFileEntry::kCreated, kEntries, start);
    start = SteadyClock::now();
    for (int d = 0; d < 100; d++) remove_tree(root + "/r" + std::to_string(d));
    remove_seconds = host.WaitForEntries("r", SyncFileEntry::kDeleted, kEntries, start);
    cpu_seconds = process_cpu_seconds() - cpu_start;
    host.Drop();
    if (rename_seconds < 0 || remove_seconds < 0) state.SkipWithError("the controller never took every change");
    state.SetIterationTime(rename_seconds + remove_seconds);
  }
  state.counters["rename_s"] = rename_seconds;
  state.counters["remove_s"] = remove_seconds;
  state.counters["process_cpu_s"] = cpu_seconds;
  g_settings.enable_file_system_notifications = notifications;
  remove_tree(base);
}
BENCHMARK(BM_RenameThenRemove_50000Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A peer deletes every file of the 50,000 held here: the deletions arrive
// as a merge hands them over, and each file goes to the archive. Timed until
// the controller has no job left; each deletion is stored before its file
// goes, so a process killed meanwhile still knows it was the peer's.
void BM_PeerDeletes_50000Files(benchmark::State& state) {
  std::string base = make_temp_dir();
  std::string root = base + "/folder";
  mkdir((base + "/storage").c_str(), 0700);
  mkdir(root.c_str(), 0755);
  make_small_files(root);
  const bool archive = g_settings.use_synctrash_folder;
  g_settings.use_synctrash_folder = true;
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    Host host(base + "/storage");
    host.Index(root, true);
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(folder_key_text().c_str());
    std::vector<std::unique_ptr<SyncFileEntry>> deletions;
    uint8_t peer[20];
    memset(peer, 0xAB, sizeof peer);
    {
      CoreLock lock;
      for (auto it = host.controller->GetTree()->Begin(); it != host.controller->GetTree()->End(); it.Next()) {
        const SyncFileEntry* e = it.Get()->entry;
        if (!e || e->GetType() != SyncFileEntry::kFile) continue;
        BencEntity outer;
        outer.init_dict();
        e->SerializeSigned(outer, false, *key);
        BencEntity* main = outer.find("main");
        main->erase("state");
        main->erase("time");
        main->set_int("state", SyncFileEntry::kDeleted);
        main->set_int64("time", e->GetTime() + 1);
        main->erase("owner");
        main->set_string("owner", peer, sizeof peer);
        deletions.push_back(std::make_unique<SyncFileEntry>(*key, qstring(root.c_str()), outer, false));
      }
    }
    const size_t count = deletions.size();
    const double cpu_start = process_cpu_seconds();
    auto start = SteadyClock::now();
    {
      CoreLock lock;
      host.controller->OnFilesFromRemote(deletions, 0, SockAddr());
    }
    for (bool idle = false; !idle;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CoreLock lock;
      SyncFilesController* c = host.controller.get();
      idle = !c->GetCurrentJob() && c->QueuedJobs(0) + c->QueuedJobs(1) + c->QueuedJobs(2) == 0;
    }
    seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
    int64_t deleted = 0;
    {
      CoreLock lock;
      for (auto it = host.controller->GetTree()->Begin(); it != host.controller->GetTree()->End(); it.Next())
        if (it.Get()->entry && it.Get()->entry->GetState() == SyncFileEntry::kDeleted) deleted++;
    }
    host.Drop();
    if (count != 50000 || deleted != 50000) state.SkipWithError("not every file was indexed and deleted");
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["process_cpu_s"] = cpu_seconds;
  state.counters["deletions_per_s"] = 50000.0 / seconds;
  g_settings.use_synctrash_folder = archive;
  remove_tree(base);
}
BENCHMARK(BM_PeerDeletes_50000Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Index_OneGiBFile(benchmark::State& state) {
  std::string base = make_temp_dir();
  std::string root = base + "/folder";
  mkdir((base + "/storage").c_str(), 0700);
  mkdir(root.c_str(), 0755);
  std::vector<char> bytes(1 << 20);
  std::mt19937 random(1);
  for (char& b : bytes) b = static_cast<char>(random());
  const size_t size = size_t{1} << 30;
  write_bytes(root + "/big", bytes, size);
  double seconds = 0;
  for (auto _ : state) {
    Host host(base + "/storage");
    seconds = host.Index(root);
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / seconds;
  remove_tree(base);
}
BENCHMARK(BM_Index_OneGiBFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// The daemon's resident memory once it has indexed 100,000 files.

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A number after `field` in /proc/<pid>/status (kB), or -1.
int64_t status_kb(pid_t pid, const char* field) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  if (at == std::string::npos) return -1;
  return strtoll(status.c_str() + at + strlen(field), nullptr, 10);
}

void BM_Daemon_RssAfterIndexing100000Files(benchmark::State& state) {
  std::string binary = qvsync_binary_path();
  if (access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError("qvsync is not built beside the benchmarks");
    return;
  }
  std::string base = make_temp_dir();
  std::string storage = base + "/storage";
  std::string root = base + "/folder";
  mkdir(storage.c_str(), 0700);
  mkdir(root.c_str(), 0755);
  std::vector<char> bytes(2048);
  for (int d = 0; d < 200; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 500; f++) {
      snprintf(bytes.data(), bytes.size(), "%d/%d", d, f);
      write_bytes(dir + "/file-" + std::to_string(f) + ".txt", bytes, 1000 + (f % 7) * 100);
    }
  }
  std::string conf = base + "/bench.conf";
  {
    std::ofstream out(conf);
    out << "{\"storage_path\": \"" << storage << "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"b\", "
        << "\"shared_folders\": [{\"secret\": \"" << folder_key_text() << "\", \"dir\": \"" << root << "\"}]}";
  }
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(120);
      execl(binary.c_str(), binary.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    auto start = SteadyClock::now();
    std::string log = storage + "/sync.log";
    bool done = false;
    while (!done && SteadyClock::now() - start < std::chrono::minutes(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = read_text(log).find("finished trash scan") != std::string::npos;
    }
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["index_seconds"] = seconds;
    state.counters["rss_MB"] = static_cast<double>(status_kb(pid, "VmRSS:")) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(status_kb(pid, "VmHWM:")) / 1024.0;
    if (!done) state.SkipWithError("the daemon did not finish its first scan");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  remove_tree(base);
}
BENCHMARK(BM_Daemon_RssAfterIndexing100000Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
