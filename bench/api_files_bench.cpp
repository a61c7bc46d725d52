// The developer API's file tree of a folder of 20,000 entries (200 folders
// of 100 files), GET "files" with the whole subtree, against nginx (one
// worker, auth_basic) serving the same JSON answer from a file. wrk asks
// over one keep-alive connection for five seconds; the "MB_per_s" counters
// (answer bytes times requests per second) compare the two. Release build,
// run by hand; wrk and nginx come from the system ("nginx" on the PATH, or
// QV_NGINX naming the binary); skipped without them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "tests/common/temp_dir.h"

namespace {

using namespace webbench;

constexpr int kFolders = 200, kFilesPerFolder = 100;
constexpr const char* kAuth = "-H 'Authorization: Basic YWRtaW46czNjcmV0'";  // admin:s3cret

// A daemon holding the folder, and its answer to the tree request once every
// entry is in it.
struct TreeDaemon {
  TempDir dir;
  pid_t pid = -1;
  std::string port, path, answer;
  TreeDaemon() {
    const std::string folder = dir / "folder", storage = dir / "storage";
    mkdir(folder.c_str(), 0755);
    mkdir(storage.c_str(), 0700);
    for (int d = 0; d < kFolders; d++) {
      const std::string sub = folder + "/d" + std::to_string(d);
      mkdir(sub.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; f++) spill(sub + "/f" + std::to_string(f) + ".txt", "content " + sub);
    }
    const qstring secret = SyncSecret::GenerateV2();
    std::shared_ptr<SyncSecret> parsed = SyncSecret::Parse(secret.c_str());
    const Vector<uint8_t>& share = parsed->GetShareId();
    spill(dir / "b.conf", "{\"storage_path\": \"" + storage +
                              "\", \"agree_to_EULA\": \"yes\", \"bind_interface\": \"lo\", \"use_upnp\": false, "
                              "\"webui\": {\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": "
                              "\"s3cret\"}, \"shared_folders\": [{\"secret\": \"" +
                              secret.c_str() + "\", \"dir\": \"" + folder +
                              "\", \"search_lan\": false, \"use_relay_server\": false, \"use_tracker\": false}]}");
    pid = spawn({qvsync_binary_path(), "--config", dir / "b.conf"}, dir / "out");
    if (!wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30)) return;
    const std::string at = slurp(storage + "/http.port");
    const std::string request = "/api/v2/folders/" +
                                std::string(hex_encode(share.begin(), static_cast<size_t>(share.count)).c_str()) +
                                "/files?subfolders=true";
    const std::string last = "\"d" + std::to_string(kFolders - 1) + "/f" + std::to_string(kFilesPerFolder - 1);
    // Every entry indexed: the answer names the last file and stops growing.
    size_t size = 0;
    wait_for(
        [&] {
          std::string got = command_output("curl -s -u admin:s3cret 'http://127.0.0.1:" + at + request + "'");
          bool done = got.find(last) != std::string::npos && got.size() == size;
          size = got.size();
          if (done) answer = got;
          return done;
        },
        600);
    if (answer.empty()) return;
    port = at;
    path = request;
  }
  ~TreeDaemon() { stop(pid); }
};

TreeDaemon& tree_daemon() {
  static TreeDaemon daemon;
  return daemon;
}

void report(benchmark::State& state, const std::string& port, const std::string& path, size_t bytes) {
  long refused = 0;
  double rps = measure_rps(state, port, 1, kAuth, path.c_str(), &refused);
  if (rps == 0) return;
  if (refused) {
    state.SkipWithError("answers other than 200 came back");
    return;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["MB_per_s"] = rps * static_cast<double>(bytes) / 1e6;
}

void BM_ApiFilesSubtree(benchmark::State& state) {
  TreeDaemon& d = tree_daemon();
  if (d.port.empty()) {
    state.SkipWithError("the daemon did not answer the whole tree");
    return;
  }
  report(state, d.port, d.path, d.answer.size());
}

void BM_NginxFilesAnswer(benchmark::State& state) {
  TreeDaemon& d = tree_daemon();
  if (d.port.empty()) {
    state.SkipWithError("the daemon did not answer the whole tree");
    return;
  }
  NginxWithFile nginx("/api/", "files.json", d.answer);
  if (nginx.port.empty()) {
    state.SkipWithError("nginx did not start (installed? QV_NGINX?)");
    return;
  }
  report(state, nginx.port, "/api/files.json", d.answer.size());
}

}  // namespace

BENCHMARK(BM_ApiFilesSubtree)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxFilesAnswer)->Iterations(1)->Unit(benchmark::kSecond);
