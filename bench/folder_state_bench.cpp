// The core state file "sync.dat" with 100 folders, loaded and saved the way
// the core does it. Load: the guarded read, the parse and every folder's Load
// (its files controller opens the folder's database, lists and identity file,
// and the folder reads and removes its availability file). Save: every folder
// through its scratch buffer (the controllers flush their databases) and the
// guarded write. Each folder has five stored peers and two known hosts and
// holds no files, so the figures are the cost per folder, not per entry.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/core_bench_storage.h"
#include "core/SyncManager.h"
#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/Random.h"
#include "foundation/SyncSerializer.h"
#include "foundation/paths.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kFolders = 100;
constexpr int kPeersPerFolder = 5;

std::string StoredPeers(int folder) {
  std::string list = "5:peersl";
  int64_t seen = seconds_clock() - 3600;
  for (int p = 0; p < kPeersPerFolder; p++) {
    std::string id(20, static_cast<char>(folder));
    id[0] = static_cast<char>(p + 1);
    std::string address("\x0a\x00\x00\x01\x0b\xb8", 6);
    address[3] = static_cast<char>(p + 1);
    list += "d2:id20:" + id + "9:last_addr6:" + address + "9:last_seeni" + std::to_string(seen) + "e4:name" +
            std::to_string(6 + std::to_string(p).size()) + ":device" + std::to_string(p) + "e";
  }
  return list + "e";
}

// A storage folder whose "sync.dat" holds 100 folders with their peers, each
// folder with its database and (after one run) its availability file.
class StateOf100Folders {
 public:
  StateOf100Folders() {
    if (!files_.ok()) return;
    std::string storage = files_.storage();
    // The load runs before the core's threads turn, as in the daemon; the
    // controllers register with the scanner, whose worker is not needed.
    SyncFolderScanner::CreateInstance(qstring(storage.c_str()), false);

    std::string body;
    {
      SyncManager m;
      m.LoadConfig();
      for (int i = 0; i < kFolders; i++) {
        std::string path = files_.folders() + "/f" + std::to_string(i);
        int32_t error = 0;
        SyncFolder* f = m.AddFolderWithSecret(path.c_str(), "", &error, 0, false, kSyncFolderRegular, 0, false);
        if (!f || error != 0) return;
        CoreLock lock;
        f->GetKnownHosts().AddHost("10.1.0.1", static_cast<uint16_t>(3000 + i));
        f->GetKnownHosts().AddHost("nas.example", 3000);
        f->GetKnownHosts().SetEnabled(true);
      }
      CoreLock lock;
      SyncSerializer out;
      out.WriteRaw("d");
      if (!m.SerializeConfig(out)) return;
      out.WriteRaw("e");
      body.assign(out.data(), static_cast<size_t>(out.length()));
    }
    // Every folder gets its stored peers; the first run with them writes
    // their availability files when it ends.
    int folder = 0;
    for (size_t at = body.find("5:peersle"); at != std::string::npos; at = body.find("5:peersle", at)) {
      std::string peers = StoredPeers(folder++);
      body.replace(at, 9, peers);
      at += peers.size();
    }
    if (folder != kFolders) return;
    SyncSerializer file;
    file.Append(body.data(), body.size());
    if (!file.SaveToFile(SyncManager::GetConfigPath().c_str())) return;
    SyncManager m;
    m.LoadConfig();
    ready_ = m.GetFolders().size() == kFolders && m.GetFolders()[0]->GetPeers().size() == kPeersPerFolder;
  }
  ~StateOf100Folders() { SyncFolderScanner::DeleteInstance(); }
  bool ready() const { return ready_; }

 private:
  CoreBenchStorage files_;
  bool ready_ = false;
};

void BM_StateFile_Load100Folders(benchmark::State& state) {
  StateOf100Folders files;
  if (!files.ready()) {
    state.SkipWithError("the state with 100 folders could not be made");
    return;
  }
  for (auto _ : state) {
    SyncManager m;
    auto start = SteadyClock::now();
    m.LoadConfig();
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    if (m.GetFolders().size() != kFolders) state.SkipWithError("not every folder loaded");
    // Releasing the folders (untimed) writes their availability files for
    // the next load.
  }
}
BENCHMARK(BM_StateFile_Load100Folders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The save as the core does it, and the serialisation alone (without the
// guarded write) to tell the two apart.
void BM_StateFile_Save100Folders(benchmark::State& state) {
  StateOf100Folders files;
  if (!files.ready()) {
    state.SkipWithError("the state with 100 folders could not be made");
    return;
  }
  SyncManager m;
  m.LoadConfig();
  bool write = state.range(0) == 1;
  int64_t bytes = 0;
  for (auto _ : state) {
    CoreLock lock;
    if (write) {
      if (!m.SaveConfig()) state.SkipWithError("the save failed");
    } else {
      SyncSerializer out;
      out.WriteRaw("d");
      if (!m.SerializeConfig(out)) state.SkipWithError("the save failed");
      bytes = out.length();
    }
  }
  state.SetLabel(write ? "serialise and write" : "serialise only");
  if (!write) state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateFile_Save100Folders)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
