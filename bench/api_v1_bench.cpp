// The developer API's version 1 under wrk: requests per second of
// "/api?method=get_version" with Basic credentials and keep-alive, at 1 and
// 64 connections, against nginx (one worker, auth_basic) serving the same
// bytes from a file, and against the version-2 route GET "/api/v2/folders"
// of the same daemon (no folders). Release build, run by hand; skipped when
// wrk or nginx is missing. Compare the "rps" counters; "non2xx" counts
// answers that were not a success.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"

namespace {

using namespace webbench;

constexpr const char* kAuth = "-H 'Authorization: Basic YWRtaW46czNjcmV0'";  // admin:s3cret
constexpr const char* kVersion = "/api?method=get_version";

// A daemon without folders, its API answering (the state loaded).
struct Daemon {
  TempDir dir;
  pid_t pid = -1;
  std::string port;
  Daemon() {
    std::string storage = dir / "storage";
    mkdir(storage.c_str(), 0700);
    spill(dir / "b.conf",
          daemon_config(storage, "bench", "", kLoopbackOnly,
                        "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}"));
    pid = spawn({qvsync_binary_path(), "--config", dir / "b.conf"}, dir / "out");
    if (!wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30)) return;
    std::string p = slurp(storage + "/http.port");
    std::string url = "http://127.0.0.1:" + p + kVersion;
    if (wait_for(
            [&] {
              return command_output("curl -s -u admin:s3cret '" + url + "'").find("version") != std::string::npos;
            },
            30))
      port = p;
  }
  ~Daemon() { stop(pid); }
};

void run(benchmark::State& state, const std::string& port, const char* path) {
  measure_rps_and_refusals(state, port, kAuth, path);
}

void BM_ApiV1Version(benchmark::State& state) {
  if (!have_wrk()) return state.SkipWithError("wrk is not installed");
  Daemon daemon;
  if (daemon.port.empty()) return state.SkipWithError("the daemon did not start");
  run(state, daemon.port, kVersion);
}

void BM_ApiV2FoldersSameDaemon(benchmark::State& state) {
  if (!have_wrk()) return state.SkipWithError("wrk is not installed");
  Daemon daemon;
  if (daemon.port.empty()) return state.SkipWithError("the daemon did not start");
  run(state, daemon.port, "/api/v2/folders");
}

void BM_NginxVersionBytes(benchmark::State& state) {
  if (!have_wrk()) return state.SkipWithError("wrk is not installed");
  std::string answer;
  {
    Daemon daemon;
    if (daemon.port.empty()) return state.SkipWithError("the daemon did not start");
    answer = command_output("curl -s -u admin:s3cret 'http://127.0.0.1:" + daemon.port + kVersion + "'");
  }
  NginxWithFile nginx("/v1/", "version", answer);
  if (nginx.port.empty()) return state.SkipWithError("nginx did not start (installed? QV_NGINX?)");
  run(state, nginx.port, "/v1/version");
}

}  // namespace

BENCHMARK(BM_ApiV1Version)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ApiV2FoldersSameDaemon)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxVersionBytes)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
