// What the web-port benchmarks share: programs started with their output in
// a file and stopped again, a free loopback port, nginx with one worker
// serving a folder (or one file) behind auth_basic, and wrk's requests per
// second.
#pragma once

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"

namespace webbench {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline void spill(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline bool wait_for(const std::function<bool()>& done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(120);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  close(fd);
  return ntohs(at.sin_port);
}

// nginx ("nginx" on the PATH, or QV_NGINX naming the binary), one worker,
// serving `folder` below `location` behind Basic credentials admin:s3cret.
struct Nginx {
  TempDir dir;
  pid_t pid = -1;
  std::string port;
  Nginx(const std::string& location, const std::string& folder) {
    const char* binary = getenv("QV_NGINX") ? getenv("QV_NGINX") : "nginx";
    port = std::to_string(free_port());
    spill(dir / "htpasswd", "admin:{PLAIN}s3cret\n");
    mkdir((dir / "logs").c_str(), 0700);
    // Every path nginx writes lies in the temporary folder; its worker runs
    // as the user that runs the benchmark (root on the test machines).
    const std::string t = dir / "tmp";
    spill(dir / "nginx.conf", "daemon off; worker_processes 1; user root; pid " + dir / "nginx.pid" + "; error_log " +
                                  dir / "logs/error.log" +
                                  ";\nevents { worker_connections 1024; }\n"
                                  "http { access_log off; keepalive_requests 1000000;\n"
                                  "  client_body_temp_path " +
                                  t + "; proxy_temp_path " + t + "; fastcgi_temp_path " + t + "; uwsgi_temp_path " + t +
                                  "; scgi_temp_path " + t +
                                  ";\n"
                                  "  server { listen 127.0.0.1:" +
                                  port +
                                  ";\n"
                                  "    location " +
                                  location + " { alias " + folder +
                                  "/; auth_basic \"bench\"; "
                                  "auth_basic_user_file " +
                                  dir / "htpasswd" + "; } } }\n");
    pid = spawn({binary, "-p", dir.path(), "-c", dir / "nginx.conf"}, dir / "out");
    if (!wait_for([&] { return !slurp(dir / "nginx.pid").empty(); }, 10)) port.clear();
  }
  ~Nginx() { stop(pid); }
};

// nginx serving one file, `name` holding `bytes`, below `location`; the
// file is written before nginx starts.
struct FileSite {
  TempDir site;
  FileSite(const std::string& name, const std::string& bytes) { spill(site / name, bytes); }
};
struct NginxWithFile : FileSite, Nginx {
  NginxWithFile(const std::string& location, const std::string& name, const std::string& bytes)
      : FileSite(name, bytes), Nginx(location, site.path()) {}
};

// Requests per second wrk reports over five seconds (0 when it did not
// run), and the count of answers that were not 2xx or 3xx.
inline double run_wrk(const std::string& port, int connections, const std::string& headers, const char* path,
                      long* non2xx) {
  std::string command = "wrk -t" + std::to_string(connections > 1 ? 4 : 1) + " -c" + std::to_string(connections) +
                        " -d5s " + headers + " http://127.0.0.1:" + port + path + " 2>&1";
  std::string out = command_output(command);
  *non2xx = 0;
  const char* kRefused = "Non-2xx or 3xx responses: ";
  size_t bad = out.find(kRefused);
  if (bad != std::string::npos) *non2xx = atol(out.c_str() + bad + strlen(kRefused));
  size_t at = out.find("Requests/sec:");
  return at == std::string::npos ? 0 : atof(out.c_str() + at + 13);
}

// Whether wrk is on the PATH.
inline bool have_wrk() { return system("command -v wrk > /dev/null 2>&1") == 0; }

// wrk run once per iteration of `state`, its requests per second kept as
// the counter "rps"; 0, and the benchmark marked skipped, when wrk did not
// run. `non2xx`: the answers that were not 2xx or 3xx.
inline double measure_rps(benchmark::State& state, const std::string& port, int connections, const std::string& headers,
                          const char* path, long* non2xx) {
  double rps = 0;
  for (auto _ : state) rps = run_wrk(port, connections, headers, path, non2xx);
  if (rps == 0) {
    state.SkipWithError("wrk did not run");
    return 0;
  }
  state.counters["rps"] = rps;
  return rps;
}

// measure_rps with state.range(0) connections; the answers that were not
// 2xx or 3xx are kept as the counter "non2xx".
inline void measure_rps_and_refusals(benchmark::State& state, const std::string& port, const std::string& headers,
                                     const char* path) {
  long non2xx = 0;
  if (measure_rps(state, port, static_cast<int>(state.range(0)), headers, path, &non2xx) == 0) return;
  state.counters["non2xx"] = static_cast<double>(non2xx);
}

}  // namespace webbench
