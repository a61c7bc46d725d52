// The developer API under wrk: requests per second of GET "/api/v2/folders"
// on a daemon holding three folders, with Basic credentials and keep-alive,
// at 1 and 64 connections, against nginx (one worker, auth_basic) serving
// the same JSON bytes from a file on the same machine. Release build, run
// by hand; skipped when wrk or nginx is missing. Compare the "rps" counters;
// "non2xx" counts answers that were not a success. The costs inside one
// request are measured apart in api_frame_bench.cpp.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"

namespace {

using namespace webbench;

constexpr const char* kAuth = "-H 'Authorization: Basic YWRtaW46czNjcmV0'";  // admin:s3cret
constexpr const char* kPath = "/api/v2/folders";

std::string curl(const std::string& arguments) { return command_output("curl -s " + arguments); }

// A daemon with three folders, its API answering (the state loaded).
struct Daemon {
  TempDir dir;
  pid_t pid = -1;
  std::string port;
  Daemon() {
    std::string storage = dir / "storage";
    mkdir(storage.c_str(), 0700);
    std::string folders;
    for (int i = 0; i < 3; i++) {
      std::string path = dir / ("folder" + std::to_string(i));
      mkdir(path.c_str(), 0700);
      spill(path + "/file.txt", "some bytes " + std::to_string(i));
      folders += (i ? ", " : "") + loopback_folder(fresh_secret(), path);
    }
    spill(dir / "b.conf",
          daemon_config(storage, "bench", ", \"shared_folders\": [" + folders + "]", kLoopbackOnly,
                        "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}"));
    pid = spawn({qvsync_binary_path(), "--config", dir / "b.conf"}, dir / "out");
    if (!wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30)) return;
    std::string p = slurp(storage + "/http.port");
    std::string url = "http://127.0.0.1:" + p + "/api/v2/token";
    if (wait_for([&] { return curl("-o /dev/null -w '%{http_code}' -u admin:s3cret " + url) == "200"; }, 30)) port = p;
  }
  ~Daemon() { stop(pid); }
};

void run(benchmark::State& state, const std::string& port) { measure_rps_and_refusals(state, port, kAuth, kPath); }

void BM_ApiFolders(benchmark::State& state) {
  if (!have_wrk()) return state.SkipWithError("wrk is not installed");
  Daemon daemon;
  if (daemon.port.empty()) return state.SkipWithError("the daemon did not start");
  run(state, daemon.port);
}

void BM_NginxFoldersFile(benchmark::State& state) {
  if (!have_wrk()) return state.SkipWithError("wrk is not installed");
  std::string answer;
  {
    Daemon daemon;
    if (daemon.port.empty()) return state.SkipWithError("the daemon did not start");
    answer = curl("-u admin:s3cret http://127.0.0.1:" + daemon.port + kPath);
  }
  // nginx serving the daemon's own answer to kPath as a file.
  NginxWithFile nginx("/api/v2/", "folders", answer);
  if (nginx.port.empty()) return state.SkipWithError("nginx did not start (installed? QV_NGINX?)");
  state.counters["bytes"] = static_cast<double>(answer.size());
  run(state, nginx.port);
}

}  // namespace

BENCHMARK(BM_ApiFolders)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxFoldersFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
