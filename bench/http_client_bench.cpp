// The HTTP client against curl, both fetching from one nginx on loopback:
// a 64 MiB download into a file, and 1,000 sequential small GETs (curl told
// to close each connection, as the client does). Wall time, manual; the
// counters give the client's time per curl's. nginx comes from the Debian
// package nginx-light; without it the benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/URLRequest.h"
#include "tests/common/temp_dir.h"
#include "tests/net/net_support.h"

namespace {

constexpr size_t kLarge = size_t{64} << 20;
constexpr int kSmallGets = 1000;

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// A port nothing listens on now, for nginx to take.
uint16_t free_port() {
  uint16_t port = 0;
  close(nettest::loopback_socket(SOCK_STREAM, &port));
  return port;
}

// nginx serving a folder with a large and a small file.
class Nginx {
 public:
  Nginx() {
    if (access("/usr/sbin/nginx", X_OK) != 0) return;
    std::string large(kLarge, 'x');
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
    const std::string root = dir_ / "www";
    // nginx's worker reads the files as another user.
    chmod(dir_.path().c_str(), 0755);
    mkdir(root.c_str(), 0755);
    port_ = free_port();
    const std::string conf =
        "worker_processes 1; pid " + (dir_ / "nginx.pid") + "; error_log " + (dir_ / "error.log") +
        ";\nevents { worker_connections 256; }\n" + "http { access_log off; sendfile on; keepalive_timeout 0;\n" +
        "  client_body_temp_path " + (dir_ / "tmp") + "; proxy_temp_path " + (dir_ / "tmp") + "; fastcgi_temp_path " +
        (dir_ / "tmp") + "; uwsgi_temp_path " + (dir_ / "tmp") + "; scgi_temp_path " + (dir_ / "tmp") +
        ";\n  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + root + "; } }\n";
    if (!write_file(root + "/large.bin", large) || !write_file(root + "/small.txt", "a small answer\n") ||
        !write_file(dir_ / "nginx.conf", conf))
      return;
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-c", (dir_ / "nginx.conf").c_str(), "-g", "daemon off;",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100 && !ready(); i++) usleep(50000);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() {
    std::string cmd = "curl -sf -o /dev/null " + url("/small.txt");
    return pid_ > 0 && system(cmd.c_str()) == 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string scratch(const char* name) const { return dir_ / name; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Stopped (and its folder removed) when the benchmark program ends.
Nginx& nginx() {
  static Nginx n;
  return n;
}

struct Done {
  int calls = 0;
  bool failed = false;
};

void on_done(void* user, const char* error, uint8_t* body, size_t, int32_t, const HTTPResponseInfo&) {
  auto* d = static_cast<Done*>(user);
  d->calls++;
  if (error) d->failed = true;
  free(body);
}

// One request through the client, the loop turned on this thread.
bool client_get(const std::string& url, const DownloadURLStruct* request) {
  Done d;
  {
    NetworkLock lock;
    open_url_connection(url.c_str(), &d, on_done, request, true, false, false);
  }
  return nettest::run_until([&] { return d.calls > 0; }, 60000) && !d.failed;
}

double seconds_of(const std::function<bool()>& work, bool* ok) {
  auto start = std::chrono::steady_clock::now();
  *ok = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare(benchmark::State& state, const std::function<bool()>& client, const std::function<bool()>& curl) {
  if (!nginx().ready()) {
    state.SkipWithError("nginx is not installed or did not start: apt-get install nginx-light");
    return;
  }
  double client_total = 0, curl_total = 0;
  for (auto _ : state) {
    bool ok_client = false, ok_curl = false;
    double c = seconds_of(client, &ok_client);
    double k = seconds_of(curl, &ok_curl);
    if (!ok_client || !ok_curl) {
      state.SkipWithError(ok_client ? "curl failed" : "the client failed");
      return;
    }
    state.SetIterationTime(c);
    client_total += c;
    curl_total += k;
  }
  state.counters["client_s"] = client_total / static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl_total / static_cast<double>(state.iterations());
  state.counters["client_per_curl"] = client_total / curl_total;
}

void BM_HttpDownload64MiBToFile(benchmark::State& state) {
  const std::string out = nginx().scratch("download.bin");
  DownloadURLStruct* request = DownloadURLData::create();
  request->output_path = out.c_str();
  compare(
      state, [&] { return client_get(nginx().url("/large.bin"), request); },
      [&] { return system(("curl -sf -o " + out + " " + nginx().url("/large.bin")).c_str()) == 0; });
  request->release();
}

void BM_Http1000SmallGets(benchmark::State& state) {
  const std::string list = nginx().scratch("urls.conf");
  std::string lines;
  for (int i = 0; i < kSmallGets; i++) lines += "url = \"" + nginx().url("/small.txt") + "\"\noutput = \"/dev/null\"\n";
  write_file(list, lines);
  compare(
      state,
      [&] {
        for (int i = 0; i < kSmallGets; i++)
          if (!client_get(nginx().url("/small.txt"), nullptr)) return false;
        return true;
      },
      [&] { return system(("curl -sf -H 'Connection: close' -K " + list).c_str()) == 0; });
}

BENCHMARK(BM_HttpDownload64MiBToFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Http1000SmallGets)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
