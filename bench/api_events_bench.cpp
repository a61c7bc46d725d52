// The developer API's long poll on the real daemon: the time from a
// folder's PATCH "paused" (sent by one client) until every parked "events"
// request has its answer, with 1 and with 64 parked clients, median and
// 99th percentile over 500 rounds. The reference is the round trip of a
// plain kept-alive GET of a small route ("/api/v2/token") on the same
// daemon; "ratio" is the first median over the second. Release build, run
// by hand.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"

namespace {

using namespace webbench;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 500;
constexpr const char* kAuth = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret

// One kept-alive client connection; a read waits at most 70 seconds (a
// parked poll is answered within 60).
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{70, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(const std::string& method, const std::string& target, const std::string& headers = "",
            const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + headers;
    if (method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    return fd_ >= 0 && send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // One whole answer (head and Content-Length body); "" on failure.
  std::string Answer() {
    for (;;) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t cl = buffer_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
        if (buffer_.size() >= end + 4 + length) {
          std::string answer = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char chunk[65536];
      ssize_t n = fd_ >= 0 ? recv(fd_, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The plain JSON value after the first (or last) `key`, up to the next
// quote, comma, brace or blank; "" when absent.
std::string value_after(const std::string& text, const std::string& key, bool last = false) {
  size_t at = last ? text.rfind(key) : text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '"')) at++;
  size_t end = text.find_first_of("\",} ;\r\n", at);
  return text.substr(at, end - at);
}

// The "id" of an events answer: the data's own, after every event record.
std::string events_id(const std::string& answer) {
  size_t data = answer.find("\"data\":");
  return data == std::string::npos ? "" : value_after(answer.substr(data), "\"id\":", true);
}

void percentiles(std::vector<double> us, double* median, double* p99) {
  std::sort(us.begin(), us.end());
  *median = us.empty() ? 0 : us[us.size() / 2];
  *p99 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double since_us(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// A daemon with one folder and the API, its port read back.
struct Daemon {
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  Daemon() {
    const std::string storage = dir / "storage", folder = dir / "folder";
    mkdir(storage.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    spill(
        dir / "b.conf",
        daemon_config(storage, "bench", ", \"shared_folders\": [" + loopback_folder(fresh_secret(), folder) + "]",
                      kLoopbackOnly, "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}"));
    pid = spawn({qvsync_binary_path(), "--config", dir / "b.conf"}, dir / "out");
    if (wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 30))
      port = atoi(slurp(storage + "/http.port").c_str());
  }
  ~Daemon() { stop(pid); }
};

void BM_EventsAfterPause(benchmark::State& state) {
  const size_t parked = static_cast<size_t>(state.range(0));
  Daemon daemon;
  if (!daemon.port) return state.SkipWithError("the daemon did not start");
  Client control(daemon.port);
  control.Send("GET", "/api/v2/token");
  std::string answer = control.Answer();
  const std::string token = value_after(answer, "\"token\":");
  const std::string cookie = "Cookie: GUID=" + value_after(answer, "Set-Cookie: GUID=") + "\r\n";
  std::string fid;
  wait_for(
      [&] {
        control.Send("GET", "/api/v2/folders", cookie);
        std::string list = control.Answer();
        size_t at = list.find("\"folders\": [");
        if (at != std::string::npos) fid = value_after(list.substr(at), "\"id\":");
        return !fid.empty();
      },
      30);
  if (token.size() != 64 || fid.empty()) return state.SkipWithError("no token or no folder");

  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < parked; i++) clients.push_back(std::make_unique<Client>(daemon.port));
  const std::string patch = "/api/v2/folders/" + fid + "?token=" + token;
  const std::string json = cookie + "Content-Type: application/json\r\n";
  bool paused = false;
  auto toggle = [&] {
    paused = !paused;
    control.Send("PATCH", patch, json, paused ? "{\"paused\": true}" : "{\"paused\": false}");
  };
  // The current id: a poll from now on (the first park makes the daemon
  // hear its core), answered by the next change.
  clients[0]->Send("GET", "/api/v2/events");
  control.Send("GET", "/api/v2/token", cookie);
  control.Answer();
  toggle();
  control.Answer();
  std::string last = events_id(clients[0]->Answer());
  if (last.empty()) return state.SkipWithError("the first poll got no answer");

  std::vector<double> events_us, plain_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      for (auto& c : clients) c->Send("GET", "/api/v2/events?id=" + last);
      // A round trip on the control connection: the polls above have been
      // read by then (a poll that comes later still gets the event).
      control.Send("GET", "/api/v2/token", cookie);
      control.Answer();
      Clock::time_point start = Clock::now();
      toggle();
      std::string got;
      for (auto& c : clients) {
        got = c->Answer();
        if (got.empty()) return state.SkipWithError("a parked request got no answer");
      }
      events_us.push_back(since_us(start));
      control.Answer();
      last = events_id(got);
      if (last.empty()) return state.SkipWithError("an answer without an id");
    }
    for (int round = 0; round < kRounds; round++) {
      Clock::time_point start = Clock::now();
      control.Send("GET", "/api/v2/token", cookie);
      control.Answer();
      plain_us.push_back(since_us(start));
    }
  }
  double median = 0, p99 = 0, plain_median = 0, plain_p99 = 0;
  percentiles(events_us, &median, &p99);
  percentiles(plain_us, &plain_median, &plain_p99);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  state.counters["plain_median_us"] = plain_median;
  state.counters["plain_p99_us"] = plain_p99;
  state.counters["ratio"] = plain_median > 0 ? median / plain_median : 0;
}

}  // namespace

BENCHMARK(BM_EventsAfterPause)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
