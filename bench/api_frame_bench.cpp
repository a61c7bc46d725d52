// The costs inside one developer-API request, apart: the hop of a message
// from another thread to the sync thread and back, the core lock taken and
// released, the router on the real route table, the gathering of the
// parameters, and the JSON writer on a reply of three folder records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/ApiRouteTable.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "http/ApiParams.h"
#include "http/HttpRequest.h"
#include "http/Router.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"

namespace {

// Signals the poster once the sync thread has run it.
class Hop : public SyncThreadMessage {
 public:
  // Holds only pointers to the poster's mutex, condition variable and flag, which live on the
  // benchmark's stack and outlast the wait for this message.
  Hop(std::mutex* m, std::condition_variable* cv, bool* done) : m_(m), cv_(cv), done_(done) {}
  void Execute() override {
    // Setting the flag and notifying under the mutex keeps the poster from checking the flag,
    // missing the notify and then sleeping for good.
    std::lock_guard<std::mutex> g(*m_);
    *done_ = true;
    cv_->notify_one();
  }

 private:
  std::mutex* m_;
  std::condition_variable* cv_;
  bool* done_;
};

void BM_ApiSyncThreadHop(benchmark::State& state) {
  SyncMessageThread thread;
  Thread handle;
  // Without a running sync thread the posted messages would never execute and the wait below would
  // hang, so the benchmark is skipped instead.
  if (!thread.Start(&handle)) return state.SkipWithError("no sync thread");
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    thread.Post(new Hop(&m, &cv, &done));
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a wake-up before the flag is set and also an Execute that ran before
    // this thread began waiting.
    cv.wait(g, [&] { return done; });
  }
  thread.Stop(&handle);
}

void BM_ApiCoreLock(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration constructs and destroys the lock, so the time is one take and one release;
    // reading IsHeld keeps the object from being optimized away.
    CoreLock lock;
    benchmark::DoNotOptimize(lock.IsHeld());
  }
}

// Every route gets this handler, which returns 200 at once, so the router benchmark times the
// matching and not any handler work.
int no_op(uint64_t, int64_t, BencEntity&, qstring&, qstring&, SyncApiConnection*) { return 200; }

void BM_ApiRouter(benchmark::State& state) {
  size_t count = 0;
  const ApiRouteRow* rows = api_route_rows(&count);
  std::vector<RouteRecord> records;
  // Every row of the real route table is registered with the same no-op handler, so matching runs
  // over the full set of routes.
  for (size_t i = 0; i < count; i++) records.push_back({rows[i].method, rows[i].path, no_op, 0});
  RouteTable* table = Router::Create(records.data(), records.size());
  for (auto _ : state) {
    BencEntity params;
    params.init_dict();
    qstring type, answer;
    benchmark::DoNotOptimize(Router::Dispatch("/api/v2/folders", kHttpGet, 1, params, type, answer, nullptr));
  }
  Router::Destroy(table);
}

void BM_ApiCollectParams(benchmark::State& state) {
  HttpRequest r;
  std::string line = "GET /api/v2/folders?token=0123456789abcdef&x=1 HTTP/1.1";
  // The request line is parsed once outside the loop; the loop times only gathering its query
  // parameters into a fresh dictionary.
  r.parse_request_line(line.data(), line.size());
  for (auto _ : state) {
    BencEntity params;
    api_collect_params(r, params);
    benchmark::DoNotOptimize(params.is_dict());
  }
}

void BM_ApiJsonReply(benchmark::State& state) {
  BencEntity reply;
  reply.init_dict();
  reply.set_string("path", "/api/v2/folders");
  reply.set_string("method", "GET");
  reply.set_int("status", 0);
  BencEntity* data = reply.set_dict("data");
  BencEntity* list = data->set_list("folders");
  for (int i = 0; i < 3; i++) {
    BencEntity* f = list->list_append_dict();
    f->set_string("path", ("/home/user/Folder " + std::to_string(i)).c_str());
    f->set_string("secretkey", "AQE9CTW4MKR8DK7JQY5TIDKH0CJKYWCDE");
    f->set_string("readonlysecret", "BMTB2M9PLEKNEWKO5JZO8O6O1PFEWPVGQ");
    f->set_int64("id", 1000 + i);
    f->set_int64("size", 123456789);
    f->set_int64("files", 42);
    f->set_bool("paused", false);
    f->set_bool("stopped", false);
    f->set_int("synclevel", 2);
  }
  // The reply of three ten-field folder records is built once above; only its serialization to
  // JSON is timed.
  for (auto _ : state) benchmark::DoNotOptimize(reply.to_json_string());
}

}  // namespace

BENCHMARK(BM_ApiSyncThreadHop);
BENCHMARK(BM_ApiCoreLock);
BENCHMARK(BM_ApiRouter);
BENCHMARK(BM_ApiCollectParams);
BENCHMARK(BM_ApiJsonReply);
