// The web interface as a browser loads it. Requests per second when every
// file of the interface is fetched in the page's order over kept-alive
// connections (Basic credentials), from the daemon's packed archive against
// nginx (one worker, auth_basic) serving the same files unpacked, at 1 and
// 64 connections; the counter "ratio" is the daemon's rate over nginx's.
// And the time from navigation to the folder list drawn, with 100 folders,
// in headless Chromium (the page's "folders-drawn" performance mark, which
// counts from the navigation's start), median and worst of ten loads.
// Release build, run by hand; wrk, nginx and (for the second) chromium,
// chromium-driver and python3-selenium come from the system.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"

namespace {

using namespace webbench;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46czNjcmV0";  // admin:s3cret
const std::string kLogin = "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}";

// The page's own order: the page, then its style sheet and its script.
constexpr const char* kWrkScript =
    "local paths = {'/gui/', '/gui/style.css', '/gui/app.js'}\n"
    "local i = 0\n"
    "request = function()\n"
    "  i = i % #paths + 1\n"
    "  return wrk.format('GET', paths[i])\n"
    "end\n";

std::string build_folder() {
  std::string binary = qvsync_binary_path();
  return binary.substr(0, binary.rfind('/'));
}

// The daemon of this build serving its archive "ui.zip"; `extra`: more
// members of its configuration.
struct Daemon {
  TempDir dir;
  pid_t pid = -1;
  std::string port;
  explicit Daemon(const std::string& extra = "") {
    const std::string storage = dir / "storage";
    mkdir(storage.c_str(), 0700);
    spill(dir / "d.conf", daemon_config(storage, "bench", extra, kLoopbackOnly, kLogin));
    pid = spawn({qvsync_binary_path(), "--config", dir / "d.conf"}, dir / "out");
    if (wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30)) port = slurp(storage + "/http.port");
  }
  ~Daemon() { stop(pid); }
};

// The archive's files unpacked, served by nginx below "/gui/".
struct Unpacked {
  TempDir site;
  bool ok = system(("unzip -q -o '" + build_folder() + "/ui.zip' -d '" + site.path() + "'").c_str()) == 0;
};
struct NginxUi : Unpacked, Nginx {
  NginxUi() : Nginx("/gui/", site.path()) {}
};

void BM_InterfaceFilesInPageOrder(benchmark::State& state) {
  TempDir dir;
  spill(dir / "page.lua", kWrkScript);
  const std::string headers = std::string("-H '") + kAuth + "' -s " + dir / "page.lua";
  const int connections = static_cast<int>(state.range(0));
  Daemon daemon;
  NginxUi nginx;
  if (daemon.port.empty() || nginx.port.empty() || !nginx.ok || !have_wrk()) {
    state.SkipWithError("a server did not start (ui.zip built? wrk, nginx and unzip installed?)");
    return;
  }
  long refused = 0;
  long nginx_refused = 0;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours = run_wrk(daemon.port, connections, headers, "/gui/", &refused);
    theirs = run_wrk(nginx.port, connections, headers, "/gui/", &nginx_refused);
  }
  if (ours == 0 || theirs == 0 || refused || nginx_refused) {
    state.SkipWithError("wrk did not run, or answers other than 200 came back");
    return;
  }
  state.counters["rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["ratio"] = ours / theirs;
}

// Loads the page ten times in headless Chromium and prints the mark's
// times in milliseconds, one a line.
constexpr const char* kNavigationScript = R"(
import base64, sys
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait
url, profile = sys.argv[1], sys.argv[2]
options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run', '--user-data-dir=' + profile):
    options.add_argument(flag)
driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
try:
    driver.execute_cdp_cmd('Network.enable', {})
    driver.execute_cdp_cmd('Network.setExtraHTTPHeaders',
                           {'headers': {'Authorization': 'Basic ' + base64.b64encode(b'admin:s3cret').decode()}})
    for _ in range(10):
        driver.get(url)
        mark = WebDriverWait(driver, 60).until(lambda d: d.execute_script(
            "const m = performance.getEntriesByName('folders-drawn');"
            "return m.length && document.querySelectorAll('#folders tr.folder').length === 100 ? m[0].startTime : 0;"))
        print(mark)
finally:
    driver.quit()
)";

void BM_NavigationToFolderList(benchmark::State& state) {
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0) {
    state.SkipWithError("chromium and chromium-driver are needed");
    return;
  }
  TempDir dir;
  std::string folders;
  for (int i = 0; i < 100; i++) {
    const std::string path = dir / ("folder" + std::to_string(i));
    mkdir(path.c_str(), 0700);
    folders += (i ? ", " : "") + loopback_folder(fresh_secret(), path);
  }
  Daemon daemon(", \"shared_folders\": [" + folders + "]");
  const std::string url = "http://127.0.0.1:" + daemon.port + "/gui/";
  const bool listed = wait_for(
      [&] {
        std::string list =
            command_output("curl -s -u admin:s3cret http://127.0.0.1:" + daemon.port + "/api/v2/folders");
        size_t count = 0;
        for (size_t at = list.find("\"shareid\""); at != std::string::npos; at = list.find("\"shareid\"", at + 1))
          count++;
        return count == 100;
      },
      60);
  if (daemon.port.empty() || !listed) {
    state.SkipWithError("the daemon did not list its 100 folders");
    return;
  }
  spill(dir / "navigate.py", kNavigationScript);
  std::vector<double> times;
  for (auto _ : state) {
    std::string out = command_output("/usr/bin/python3 " + dir / "navigate.py" + " " + url + " " + dir / "profile");
    times.clear();
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start))
      times.push_back(atof(out.substr(start, end - start).c_str()));
  }
  if (times.size() != 10) {
    state.SkipWithError("the browser did not load the page ten times (python3-selenium installed?)");
    return;
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = (times[4] + times[5]) / 2;
  state.counters["worst_ms"] = times.back();
}

}  // namespace

BENCHMARK(BM_InterfaceFilesInPageOrder)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NavigationToFolderList)->Iterations(1)->Unit(benchmark::kSecond);
