// The daemon's web port under wrk: requests per second for a 4 KiB file
// below "/gui/" with Basic credentials and keep-alive, at 1 and 64
// connections, against nginx (one worker, auth_basic) serving the same file
// on the same machine; "/gui/token.html" with a session cookie (a session
// look-up and a fresh token per request) against nginx serving a file of the
// page's size; and the answers a wrong-password flood gets, which the
// log-in limit refuses unchecked. Release build, run by hand; wrk and
// nginx come from the system ("nginx" on the PATH, or QV_NGINX naming the
// binary). Compare the "rps" counters.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"

namespace {

using namespace webbench;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46czNjcmV0";       // admin:s3cret
constexpr const char* kWrongAuth = "Authorization: Basic YWRtaW46d3Jvbmc=";  // admin:wrong

// The same 4 KiB file for both servers.
std::string make_site(const TempDir& dir) {
  std::string ui = dir / "ui";
  mkdir(ui.c_str(), 0700);
  std::string body(4096, 'x');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  spill(ui + "/file.txt", body);
  // The size of the token page: its frame and a 64-character token.
  spill(ui + "/token_sized.txt", std::string(45 + 64 + 13, 't'));
  return ui;
}

struct Qvsync {
  TempDir dir;
  pid_t pid = -1;
  std::string port;
  Qvsync() {
    std::string ui = make_site(dir);
    std::string storage = dir / "storage";
    mkdir(storage.c_str(), 0700);
    spill(dir / "b.conf",
          "{\"storage_path\": \"" + storage +
              "\", \"agree_to_EULA\": \"yes\", \"bind_interface\": \"lo\", \"use_upnp\": false, "
              "\"webui\": {\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}}");
    pid = spawn({qvsync_binary_path(), "--config", dir / "b.conf", "--uipath", ui}, dir / "out");
    if (wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30)) port = slurp(storage + "/http.port");
  }
  ~Qvsync() { stop(pid); }
};

// The site's folder is made before nginx starts on it.
struct Site {
  TempDir site;
  std::string folder = make_site(site);
};
struct Nginx : Site, webbench::Nginx {
  Nginx() : webbench::Nginx("/gui/", folder) {}
};

// The "Cookie:" header of a session that a second request has confirmed,
// or "" when the token page did not give one.
std::string session_cookie(const std::string& port) {
  std::string url = "http://127.0.0.1:" + port + "/gui/token.html";
  std::string out = command_output("curl -s -i -u admin:s3cret " + url);
  size_t at = out.find("Set-Cookie: GUID=");
  if (at == std::string::npos) return "";
  std::string cookie = "Cookie: GUID=" + out.substr(at + 17, 20);
  if (system(("curl -s -o /dev/null -u admin:s3cret -H '" + cookie + "' " + url).c_str()) != 0) return "";
  return cookie;
}

template <class Server>
void measure(benchmark::State& state, const char* header, bool expect_refused, const char* path = "/gui/file.txt",
             bool with_session = false) {
  Server server;
  if (server.port.empty()) {
    state.SkipWithError("the server did not start (wrk and nginx installed? QV_NGINX?)");
    return;
  }
  std::string headers = std::string("-H '") + header + "'";
  if (with_session) {
    std::string cookie = session_cookie(server.port);
    if (cookie.empty()) {
      state.SkipWithError("no session cookie from the token page");
      return;
    }
    headers += " -H '" + cookie + "'";
  }
  long non2xx = 0;
  if (measure_rps(state, server.port, static_cast<int>(state.range(0)), headers, path, &non2xx) == 0) return;
  if (!expect_refused && non2xx) state.SkipWithError("answers other than 200 came back");
  state.counters["refused"] = static_cast<double>(non2xx);
}

void BM_WebPortFile(benchmark::State& state) { measure<Qvsync>(state, kAuth, false); }
void BM_NginxFile(benchmark::State& state) { measure<Nginx>(state, kAuth, false); }
void BM_WebPortWrongPasswordFlood(benchmark::State& state) { measure<Qvsync>(state, kWrongAuth, true); }
void BM_WebPortTokenPage(benchmark::State& state) { measure<Qvsync>(state, kAuth, false, "/gui/token.html", true); }
void BM_NginxTokenSizedFile(benchmark::State& state) { measure<Nginx>(state, kAuth, false, "/gui/token_sized.txt"); }

}  // namespace

BENCHMARK(BM_WebPortFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebPortTokenPage)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxTokenSizedFile)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WebPortWrongPasswordFlood)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
