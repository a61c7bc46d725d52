// An emulated link between two network namespaces, for benchmarks on kernels
// without netem: a TUN device in each namespace, and IP packets carried
// between them with a fixed one-way delay, a seeded random loss, and a rate
// limit with a bounded drop-tail queue. One thread, poll-based.
//
//   link_emu NS_A IF_A NS_B IF_B [rate=100mbit] [delay=10ms] [loss=0]
//            [queue=50ms] [seed=1]
//     NS_A/NS_B: open namespace descriptors (numbers) or paths to them
//     (/proc/PID/ns/net, /run/netns/NAME). The devices IF_A and IF_B are made
//     down and without addresses; "ready" on stdout says the caller may set
//     them up. Each direction is a queue served at `rate` (a packet leaves
//     the queue when its bits have gone out; "0" means no limit), holding at
//     most `queue` worth of bits at that rate (later packets are dropped);
//     a packet that left is delivered `delay` later. `loss` (percent, may
//     be fractional) drops packets as they arrive, from a generator seeded
//     with `seed`. Lines "key=value ..." read from stdin change the
//     settings while running; end of stdin changes nothing. The link lives
//     until SIGTERM or SIGINT or the death of its parent, and then prints
//     on stderr its counts, how late packets left against their due times
//     (a busy machine delays the thread), and its own CPU time.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

struct Settings {
  double rate_bps = 100e6;
  int64_t delay_us = 10000;
  double loss = 0;  // fraction
  int64_t queue_us = 50000;
  uint64_t seed = 1;
};

// "100mbit", "1gbit", "800kbit", "5000000" (bits a second).
bool parse_rate(const std::string& v, double* out) {
  char* end = nullptr;
  double n = strtod(v.c_str(), &end);
  std::string unit = end;
  double scale = unit.empty() || unit == "bit" ? 1
                 : unit == "kbit"              ? 1e3
                 : unit == "mbit"              ? 1e6
                 : unit == "gbit"              ? 1e9
                                               : -1;
  if (end == v.c_str() || scale < 0 || n < 0) return false;
  *out = n * scale;
  return true;
}

// "10ms", "500us", "1s", "10" (milliseconds).
bool parse_time(const std::string& v, int64_t* out_us) {
  char* end = nullptr;
  double n = strtod(v.c_str(), &end);
  std::string unit = end;
  double scale = unit.empty() || unit == "ms" ? 1e3 : unit == "us" ? 1 : unit == "s" ? 1e6 : -1;
  if (end == v.c_str() || scale < 0 || n < 0) return false;
  *out_us = static_cast<int64_t>(n * scale);
  return true;
}

bool apply(Settings* s, const std::string& word) {
  size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  std::string key = word.substr(0, eq), value = word.substr(eq + 1);
  if (key == "rate") return parse_rate(value, &s->rate_bps);
  if (key == "delay") return parse_time(value, &s->delay_us);
  if (key == "queue") return parse_time(value, &s->queue_us);
  if (key == "loss") {
    char* end = nullptr;
    double p = strtod(value.c_str(), &end);
    if (end == value.c_str() || *end || p < 0 || p > 100) return false;
    s->loss = p / 100;
    return true;
  }
  if (key == "seed") {
    s->seed = strtoull(value.c_str(), nullptr, 10);
    return true;
  }
  return false;
}

// Applies every word of a line; false on the first it does not know.
bool apply_line(Settings* s, const std::string& line) {
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find_first_of(" \t\n", at);
    if (end == std::string::npos) end = line.size();
    if (end > at && !apply(s, line.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

int64_t now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// Makes the TUN device `name` inside the namespace `ns` (a number: an open
// descriptor; else a path); the calling thread returns to its own namespace.
int open_tun(const char* ns, const char* name) {
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  char* end = nullptr;
  long n = strtol(ns, &end, 10);
  int target = *end == 0 && end != ns ? static_cast<int>(n) : open(ns, O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    fprintf(stderr, "link_emu: cannot enter the namespace %s: %s\n", ns, strerror(errno));
    return -1;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct ifreq r = {};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &r) != 0) {
    fprintf(stderr, "link_emu: cannot make the TUN device %s: %s\n", name, strerror(errno));
    return -1;
  }
  if (setns(home, CLONE_NEWNET) != 0) return -1;
  close(home);
  return fd;
}

struct Packet {
  int64_t due_us;
  std::string bytes;
};

// One direction: packets read from `from`, written to `to`.
struct Direction {
  int from = -1, to = -1;
  int64_t free_at_us = 0;     // when the rate limiter has sent everything queued
  std::deque<Packet> flight;  // in order of delivery (the delay is fixed)
  uint64_t carried = 0, lost = 0, overflowed = 0;
  int64_t late_total_us = 0, late_most_us = 0;

  void arrive(const Settings& s, std::mt19937_64& random, std::string bytes, int64_t now) {
    if (s.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < s.loss) {
      lost++;
      return;
    }
    int64_t start = free_at_us > now ? free_at_us : now;
    if (start - now > s.queue_us) {
      overflowed++;
      return;
    }
    int64_t sending = s.rate_bps > 0 ? static_cast<int64_t>(static_cast<double>(bytes.size()) * 8e6 / s.rate_bps) : 0;
    free_at_us = start + sending;
    flight.push_back({free_at_us + s.delay_us, std::move(bytes)});
  }

  // Writes what is due; a write the device refuses is a lost packet.
  void deliver(int64_t now) {
    while (!flight.empty() && flight.front().due_us <= now) {
      int64_t late = now - flight.front().due_us;
      late_total_us += late;
      if (late > late_most_us) late_most_us = late;
      if (write(to, flight.front().bytes.data(), flight.front().bytes.size()) < 0)
        lost++;
      else
        carried++;
      flight.pop_front();
    }
  }
};

volatile sig_atomic_t stopping = 0;
void on_stop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fputs("usage: link_emu NS_A IF_A NS_B IF_B [rate=R] [delay=T] [loss=P] [queue=T] [seed=N]\n", stderr);
    return 2;
  }
  Settings settings;
  for (int i = 5; i < argc; i++) {
    if (!apply(&settings, argv[i])) {
      fprintf(stderr, "link_emu: unknown setting %s\n", argv[i]);
      return 2;
    }
  }
  // Ends with the process that started it.
  struct sigaction stop = {};
  stop.sa_handler = on_stop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  int a = open_tun(argv[1], argv[2]);
  int b = a < 0 ? -1 : open_tun(argv[3], argv[4]);
  if (a < 0 || b < 0) return 1;
  int64_t started_us = now_us();
  printf("ready\n");
  fflush(stdout);

  std::mt19937_64 random(settings.seed);
  Direction ways[2];
  ways[0].from = a, ways[0].to = b;
  ways[1].from = b, ways[1].to = a;
  bool control = true;
  std::string control_text;
  char buffer[65536];
  while (!stopping) {
    int64_t now = now_us();
    int64_t next = -1;
    for (Direction& d : ways) {
      d.deliver(now);
      if (!d.flight.empty() && (next < 0 || d.flight.front().due_us < next)) next = d.flight.front().due_us;
    }
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {control ? 0 : -1, POLLIN, 0}};
    timespec wait = {};
    if (next >= 0) {
      int64_t us = next - now_us();
      if (us < 0) us = 0;
      wait.tv_sec = us / 1000000;
      wait.tv_nsec = (us % 1000000) * 1000;
    }
    int n = ppoll(fds, 3, next >= 0 ? &wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (int k = 0; k < 64; k++) {  // a batch, then the other side's turn
        ssize_t got = read(ways[i].from, buffer, sizeof buffer);
        if (got <= 0) break;
        ways[i].arrive(settings, random, std::string(buffer, static_cast<size_t>(got)), now_us());
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got <= 0) {
        control = false;
        continue;
      }
      control_text.append(buffer, static_cast<size_t>(got));
      size_t line_end;
      while ((line_end = control_text.find('\n')) != std::string::npos) {
        Settings changed = settings;
        if (apply_line(&changed, control_text.substr(0, line_end))) {
          if (changed.seed != settings.seed) random.seed(changed.seed);
          settings = changed;
        } else {
          fprintf(stderr, "link_emu: unknown setting in \"%s\"\n", control_text.substr(0, line_end).c_str());
        }
        control_text.erase(0, line_end + 1);
      }
    }
  }
  for (int i = 0; i < 2; i++) {
    const Direction& d = ways[i];
    fprintf(stderr, "link_emu: %s->%s carried=%llu lost=%llu overflowed=%llu late_mean_us=%lld late_most_us=%lld\n",
            argv[2 + 2 * i], argv[4 - 2 * i], static_cast<unsigned long long>(d.carried),
            static_cast<unsigned long long>(d.lost), static_cast<unsigned long long>(d.overflowed),
            static_cast<long long>(d.carried ? d.late_total_us / static_cast<int64_t>(d.carried) : 0),
            static_cast<long long>(d.late_most_us));
  }
  rusage used = {};
  getrusage(RUSAGE_SELF, &used);
  fprintf(stderr, "link_emu: cpu=%.2fs over %.1fs\n",
          static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
              static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6,
          static_cast<double>(now_us() - started_us) / 1e6);
  return 0;
}
