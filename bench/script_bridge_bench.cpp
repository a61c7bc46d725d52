// A "callapi" round trip of the desktop window's script object, played by a
// page through IDispatchEx (the member looked up by name, one page object of
// named arguments read back through the dispatch interface, the reply handed
// back as a string variant), against calling the action dispatcher directly
// and writing its reply as JSON. One in-process core; the action "version"
// keeps the dispatcher's own work small so the bridge's share shows. Compare
// the times: the ratio is the bridge's cost over the direct call.
#include <benchmark/benchmark.h>

#include "DesktopUI/SyncWebInterface.h"
#include "bench/core_bench_storage.h"
#include "core/SyncManager.h"
#include "desktop/JSSyncApiIDispatch.h"
#include "foundation/bencoding.h"
#include "tests/desktop/page_harness.h"

namespace {

class BridgeCore {
 public:
  BridgeCore() {
    if (!files_.ok()) return;
    g_settings.is_firstrun_window_shown = true;
    g_settings.agreed_userterms_version = 1;
    SyncManager::Instance()->LoadConfig();
    object_ = new JSSyncApiIDispatch(&window_);
    ready_ = true;
  }
  ~BridgeCore() {
    if (object_) {
      object_->Detach();
      object_->Release();
    }
    if (SyncManager* m = SyncManager::ExistingInstance()) m->DoShutdown();
    SyncManager::DeleteInstance();
  }
  bool ready() const { return ready_; }
  JSSyncApiIDispatch* object() { return object_; }

 private:
  CoreBenchStorage files_;
  RecordingDelegate window_;
  JSSyncApiIDispatch* object_ = nullptr;
  bool ready_ = false;
};

BridgeCore& Core() {
  static BridgeCore* core = new BridgeCore();
  return *core;
}

void BM_CallApiThroughPage(benchmark::State& state) {
  if (!Core().ready()) return state.SkipWithError("no core");
  PageHarness page(Core().object());
  size_t bytes = 0;
  for (auto _ : state) {
    auto args = PageObject::Make();
    args->SetInt("type", 0).Set("action", "version").Set("params", "");
    PageAnswer answer = page.Call("callapi", args.get());
    if (answer.code != kOleOk) return state.SkipWithError("callapi failed");
    bytes = answer.value.size();
  }
  state.counters["bytes"] = double(bytes);
}

void BM_CallApiDirect(benchmark::State& state) {
  if (!Core().ready()) return state.SkipWithError("no core");
  size_t bytes = 0;
  for (auto _ : state) {
    BencEntity params;
    params.init_dict();
    BencEntity reply;
    reply.init_dict();
    SyncWebInterface::ProcessAction("version", &params, reply, true);
    bytes = reply.to_json_string().size();
  }
  state.counters["bytes"] = double(bytes);
}

BENCHMARK(BM_CallApiThroughPage);
BENCHMARK(BM_CallApiDirect);

}  // namespace
