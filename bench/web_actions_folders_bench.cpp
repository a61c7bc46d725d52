// The HTML interface's folder list ("getsyncfolders" through the action
// dispatcher) against the developer API's version-2 folder list and its
// activity list, on one core holding 100 folders, each answer written as
// JSON. In-process: the frames around them (the web connection, the API
// router) are measured elsewhere. Compare the times; "bytes" is the size of
// one answer.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DesktopUI/SyncWebInterface.h"
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "bench/core_bench_storage.h"
#include "core/SyncManager.h"
#include "foundation/DebugOptions.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"

namespace {

constexpr int kFolders = 100;

// The process's core with 100 folders, made once.
class CoreOf100Folders {
 public:
  CoreOf100Folders() {
    if (!files_.ok()) return;
    g_settings.is_firstrun_window_shown = true;
    SyncManager* m = SyncManager::Instance();
    m->LoadConfig();
    for (int i = 0; i < kFolders; i++) {
      std::string path = files_.folders() + "/f" + std::to_string(i);
      int32_t error = 0;
      SyncFolder* f = m->AddFolderWithSecret(path.c_str(), "", &error, 0, false, kSyncFolderRegular, 0, false);
      if (!f || error != 0) return;
    }
    ready_ = m->GetFolders().size() == kFolders;
  }
  ~CoreOf100Folders() {
    if (SyncManager* m = SyncManager::ExistingInstance()) m->DoShutdown();
    SyncManager::DeleteInstance();
  }
  bool ready() const { return ready_; }

 private:
  CoreBenchStorage files_;
  bool ready_ = false;
};

CoreOf100Folders& Core() {
  static CoreOf100Folders* core = new CoreOf100Folders();
  return *core;
}

void BM_ActionGetSyncFolders(benchmark::State& state) {
  if (!Core().ready()) return state.SkipWithError("the core with 100 folders could not be made");
  size_t bytes = 0;
  for (auto _ : state) {
    BencEntity reply;
    reply.init_dict();
    if (SyncWebInterface::ProcessAction("getsyncfolders", nullptr, reply, false) != 200)
      return state.SkipWithError("getsyncfolders failed");
    bytes = reply.to_json_string().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void RunV2(benchmark::State& state, int (*route)(ApiCall&)) {
  if (!Core().ready()) return state.SkipWithError("the core with 100 folders could not be made");
  size_t bytes = 0;
  for (auto _ : state) {
    BencEntity params;
    params.init_dict();
    BencEntity reply;
    reply.init_dict();
    qstring content_type, answer;
    ApiCall call(params, reply, content_type, answer, 0, nullptr);
    CoreLock lock;
    if (route(call) != 200) return state.SkipWithError("the folder list failed");
    bytes = reply.to_json_string().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ApiV2Folders(benchmark::State& state) { RunV2(state, apiv2::GetFolders); }
void BM_ApiV2FoldersActivity(benchmark::State& state) { RunV2(state, apiv2::GetFoldersActivity); }

}  // namespace

BENCHMARK(BM_ActionGetSyncFolders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiV2Folders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiV2FoldersActivity)->Unit(benchmark::kMicrosecond);
