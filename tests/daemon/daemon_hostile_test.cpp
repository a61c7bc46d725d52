// A daemon under attack from strangers on loopback while an honest second
// daemon syncs a folder with it: a flood of magic-prefixed datagrams,
// thousands of TCP connections that say nothing (also under a limit of
// 1,024 descriptors), connections that announce a 32 MiB frame before
// showing any key, and forged pings that name 10,000 ports to connect to.
// Throughout, the attacked daemon stays up, its resident memory, its
// descriptors and the connections it makes stay within the bounds it sets
// itself, no folder stops, and a file written on the honest side arrives.
// The figures seen are printed for the notes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "foundation/bencoding.h"
#include "net/IncomingConnectionGate.h"
#include "sync/DiscoveryPeer.h"
#include "tests/common/file_io.h"
#include "tests/common/loopback_port.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
// A bound on each convergence, not a speed target.
constexpr int kStepSeconds = 120;
// Growth of the attacked daemon's resident set that any attack here may
// cause: the queues it bounds (1,024 datagrams, 512 connections without a
// key and their first bytes) need a few MiB; the rest is slack for the
// allocator.
constexpr uint64_t kRssGrowthKib = 96 * 1024;

int descriptor_count(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The address the n-th attacking connection comes from: 127.1.x.y, a few
// connections each, so that the per-address bound is not what stops them.
sockaddr_in attacker_address(int n, int per_address) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  int host = n / per_address;
  a.sin_addr.s_addr = htonl(0x7F010000u | (static_cast<uint32_t>(host / 250) << 8) | (host % 250 + 1));
  return a;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Opens a connection from the attacker's address without waiting for it;
// -1 when the test process has no descriptor left.
int open_idle(int n, int per_address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from = attacker_address(n, per_address);
  sockaddr_in to = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Raises this process's own descriptor limit as far as its hard limit lets
// it; the limit in force.
int64_t raise_own_descriptors(int64_t want) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  rlim_t target = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(want));
  if (rl.rlim_cur < target) {
    rl.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<int64_t>(rl.rlim_cur);
}

// The daemon's sanitizer keeps freed memory in a quarantine of up to
// 256 MiB by default, which would hide what the daemon itself holds.
std::vector<std::string> small_quarantine() {
  const char* now = getenv("ASAN_OPTIONS");
  std::string options = now && *now ? std::string(now) + ":" : std::string();
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=4"};
}

// Listening sockets on one loopback address, each on a port of the
// system's choice, that count the connections made to them (each taken and
// closed at once).
class PortTrap {
 public:
  PortTrap(const char* ip, int count) : poll_(epoll_create1(EPOLL_CLOEXEC)) {
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &at.sin_addr);
    for (int i = 0; i < count; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      socklen_t n = sizeof at;
      sockaddr_in bound = at;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 64) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) != 0) {
        if (fd >= 0) close(fd);
        break;
      }
      epoll_event e = {};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(poll_, EPOLL_CTL_ADD, fd, &e);
      listeners_.push_back(fd);
      ports.push_back(ntohs(bound.sin_port));
    }
  }
  ~PortTrap() {
    for (int fd : listeners_) close(fd);
    close(poll_);
  }
  // Takes the connections waiting now; the count of all so far.
  int Take() {
    epoll_event ready[256];
    for (;;) {
      int n = epoll_wait(poll_, ready, 256, 0);
      if (n <= 0) break;
      for (int i = 0; i < n; i++)
        for (int c; (c = accept4(ready[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          close(c);
          taken_++;
        }
    }
    return taken_;
  }

  std::vector<uint16_t> ports;

 private:
  int poll_;
  std::vector<int> listeners_;
  int taken_ = 0;
};

// A ping in the multicast form for the folder `share` by device `id`, whose
// "port" names where the receiver is to connect.
std::string forged_ping(const Vector<uint8_t>& share, const uint8_t id[20], uint16_t port) {
  BencEntity ping;
  ping.init_dict();
  ping.set_string("m", "ping");
  ping.set_string("peer", reinterpret_cast<const char*>(id), 20);
  BencEntity* shares = ping.set_list("shares");
  shares->list_append_bytes(share);
  ping.set_int("port", port);
  Vector<uint8_t> bytes = BuildPacket(ping);
  return std::string(reinterpret_cast<const char*>(bytes.begin()), static_cast<size_t>(bytes.size()));
}

class DaemonHostileTest : public PairTest {
 protected:
  void TearDown() override {
    for (int fd : attack) close(fd);
    PairTest::TearDown();
  }
  bool StartBoth(const std::function<void()>& limit_a = nullptr) {
    return pair->Start(kA, 60, limit_a, small_quarantine()) && pair->Start(kB, 60, nullptr, small_quarantine());
  }
  pid_t PidA() const { return pair->Running(kA)->pid(); }
  uint64_t RssA() const { return sync_pair::rss_kib(PidA()); }
  // The honest side writes a file; the attacked side must get it, and logs
  // that it put it in place.
  void ExpectHonestSync(const std::string& step) {
    SCOPED_TRACE(step);
    const size_t from = pair->LogSize(kA);
    const std::string name = "honest-" + std::to_string(round_++);
    write_file(pair->Folder(kB) + "/" + name, "written on B during " + step + "\n");
    const std::string why = pair->WaitConverged(kStepSeconds);
    EXPECT_EQ(why, "") << "A:\n" << tail(pair->Log(kA));
    // The end of the file's post-download work ("...for entry \"<path>\",
    // result: 1").
    EXPECT_TRUE(pair->WaitForLog(kA, name + "\", result: 1", from)) << tail(pair->LogFrom(kA, from));
  }
  // Read after the last honest file's line: no folder stopped up to then.
  void ExpectAttackedSideHealthy() {
    EXPECT_EQ(pair->Running(kA)->Wait(0), -1) << "the attacked daemon ended";
    const std::string log = pair->Log(kA);
    EXPECT_FALSE(contains(log, "Mutex file check failed"));
  }

  std::vector<int> attack;
  int round_ = 0;
};

}  // namespace

// 200,000 discovery datagrams as fast as one thread sends them: only so
// many wait for the sync thread, so memory stays bounded, and the folder
// syncs on.
TEST_F(DaemonHostileTest, AFloodOfDatagramsIsBounded) {
  ASSERT_TRUE(StartBoth());
  ExpectHonestSync("start");
  const uint64_t before = RssA();

  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in to = loopback(pair->Port(kA));
  // A ping for a folder this device does not have, with the packet magic.
  const std::string ping = std::string("QSYNC\0", 6) + "d1:m4:ping4:porti1e5:share20:" + std::string(20, 'z') + "e";
  std::atomic<bool> flooding{true};
  uint64_t peak = before;
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak, RssA());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  constexpr int kDatagrams = 200000;
  int sent = 0;
  for (int i = 0; i < kDatagrams; i++)
    if (sendto(udp, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) sent++;
  ExpectHonestSync("the datagram flood");
  flooding = false;
  sampler.join();
  close(udp);
  printf("[ figures ] datagrams sent %d; RSS of the attacked daemon %llu KiB before, %llu KiB at most\n", sent,
         static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak));
  fflush(stdout);
  EXPECT_EQ(sent, kDatagrams);
  EXPECT_LT(peak, before + kRssGrowthKib);
  ExpectAttackedSideHealthy();
}

// Connections that never say anything, from many addresses: the attacked
// daemon keeps no more of them than its bound, its descriptors stay within
// its own share (also when its limit is 1,024), and the honest peer's
// connections, which show their key at once, still get in.
TEST_F(DaemonHostileTest, IdleConnectionsAreBounded) {
  const int64_t own = raise_own_descriptors(10000 + 1000);
  struct Case {
    const char* name;
    int64_t daemon_limit;  // 0: the daemon's own choice
    int connections;
  } cases[] = {
      {"10,000 idle connections", 0, 10000},
      {"1,500 idle connections under 1,024 descriptors", 1024, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int want = c.connections;
    if (own < want + 200) {
      want = static_cast<int>(own - 200);
      printf("[ figures ] this machine lets the test open only %d connections\n", want);
      fflush(stdout);
    }
    std::function<void()> limit;
    if (c.daemon_limit) {
      limit = [l = c.daemon_limit] {
        rlimit rl = {static_cast<rlim_t>(l), static_cast<rlim_t>(l)};
        setrlimit(RLIMIT_NOFILE, &rl);
      };
    }
    ASSERT_TRUE(StartBoth(limit));
    ExpectHonestSync("start");
    const uint64_t before = RssA();
    const int fds_before = descriptor_count(PidA());
    int most_fds = fds_before;
    uint64_t peak = before;
    auto sample = [&] {
      most_fds = std::max(most_fds, descriptor_count(PidA()));
      peak = std::max(peak, RssA());
    };
    for (int i = 0; i < want; i++) {
      int fd = open_idle(i, 8, pair->Port(kA));
      if (fd >= 0) attack.push_back(fd);
      if (i % 500 == 0) sample();
    }
    sample();
    ExpectHonestSync(c.name);
    sample();
    int closed = 0;
    for (int fd : attack) closed += closed_by_peer(fd);
    printf(
        "[ figures ] %s: opened %zu; the daemon closed %d; its descriptors %d before, %d at most; RSS %llu KiB "
        "before, %llu KiB at most\n",
        c.name, attack.size(), closed, fds_before, most_fds, static_cast<unsigned long long>(before),
        static_cast<unsigned long long>(peak));
    fflush(stdout);
    EXPECT_GE(attack.size(), static_cast<size_t>(want) * 9 / 10);
    EXPECT_LE(most_fds, fds_before + static_cast<int>(IncomingConnectionGate::kMaxUnproven) + 64);
    if (c.daemon_limit) {
      EXPECT_LT(most_fds, IncomingConnectionGate::NetworkShare(c.daemon_limit) + 64);
    }
    EXPECT_LT(peak, before + kRssGrowthKib);
    ExpectAttackedSideHealthy();
    for (int fd : attack) close(fd);
    attack.clear();
    pair->Stop(kA, SIGTERM);
    pair->Stop(kB, SIGTERM);
  }
}

// Strangers that announce a 32 MiB frame and show no key: each connection
// is closed at once, with nothing allocated for the frame.
TEST_F(DaemonHostileTest, AStrangersLargeFrameIsRefusedAtOnce) {
  ASSERT_TRUE(StartBoth());
  ExpectHonestSync("start");
  const uint64_t before = RssA();
  constexpr int kConnections = 300;
  // The header, then enough bytes (48 in all) that the detector finds no
  // protocol: the stream is read as plain framing.
  std::string head("\x02\x00\x00\x00", 4);
  head += std::string(44, 'x');
  for (int i = 0; i < kConnections; i++) {
    int fd = open_idle(i, 4, pair->Port(kA));
    ASSERT_GE(fd, 0);
    attack.push_back(fd);
  }
  // Each says its header once its connect is through.
  std::vector<bool> said(attack.size(), false);
  ASSERT_TRUE(eventually(
      [&] {
        bool all = true;
        for (size_t i = 0; i < attack.size(); i++) {
          if (!said[i]) said[i] = send(attack[i], head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
          all = all && said[i];
        }
        return all;
      },
      30));
  ExpectHonestSync("the large frames");
  int closed = 0;
  // Well before the idle time-out (30 s) that would end them anyway.
  EXPECT_TRUE(eventually(
      [&] {
        closed = 0;
        for (int fd : attack) closed += closed_by_peer(fd);
        return closed == kConnections;
      },
      10));
  const uint64_t after = RssA();
  printf("[ figures ] 32 MiB headers on %d connections: closed %d; RSS %llu KiB before, %llu KiB after\n", kConnections,
         closed, static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  fflush(stdout);
  EXPECT_LT(after, before + kRssGrowthKib);
  ExpectAttackedSideHealthy();
}

// Forged pings from 127.3.0.1 in the names of 50 devices, naming 10,000
// ports where the test listens: each device keeps few addresses, and the
// tries to addresses that only pings named keep their pace, so the daemon
// connects a few dozen times instead of once for every port named.
TEST_F(DaemonHostileTest, ForgedPingsNamingManyPortsMakeFewConnections) {
  const int64_t own = raise_own_descriptors(10000 + 1000);
  int want = 10000;
  if (own < want + 500) {
    want = static_cast<int>(own - 500);
    printf("[ figures ] this machine lets the test listen on only %d ports\n", want);
    fflush(stdout);
  }
  ASSERT_TRUE(StartBoth());
  ExpectHonestSync("start");
  const uint64_t before = RssA();
  PortTrap trap("127.3.0.1", want);
  ASSERT_GE(trap.ports.size(), static_cast<size_t>(want) * 9 / 10);

  const Vector<uint8_t> share = CreateUnmanagedFolderKey(secret.c_str())->GetShareId();
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.3.0.1", &from.sin_addr);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in to = loopback(pair->Port(kA));

  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> attacking{true};
  uint64_t peak = before;
  int made = 0;
  std::thread sampler([&] {
    while (attacking) {
      made = trap.Take();
      peak = std::max(peak, RssA());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    made = trap.Take();
  });
  constexpr int kDevices = 50;
  int sent = 0;
  for (size_t i = 0; i < trap.ports.size(); i++) {
    uint8_t id[20];
    memset(id, 0x5C, sizeof id);
    id[0] = 0x20;  // a device of the current generation: tunnels are tried
    id[1] = static_cast<uint8_t>(i % kDevices);
    const std::string ping = forged_ping(share, id, trap.ports[i]);
    if (sendto(udp, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) sent++;
    // Paced so that the daemon's own bound on waiting datagrams is not what
    // stops them.
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ExpectHonestSync("the forged pings");
  // Long enough for paced tries to show.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  attacking = false;
  sampler.join();
  close(udp);
  // Whole seconds of the daemon's clock that the attack spans.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() + 2;
  printf(
      "[ figures ] forged pings naming %zu ports in the names of %d devices, sent %d: the daemon connected "
      "%d times in %lld s; RSS %llu KiB before, %llu KiB at most\n",
      trap.ports.size(), kDevices, sent, made, static_cast<long long>(seconds), static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(peak));
  fflush(stdout);
  EXPECT_EQ(sent, static_cast<int>(trap.ports.size()));
  EXPECT_LE(made, DiscoveryPeer::kPingTriesBurst + DiscoveryPeer::kPingTriesPerSecond * seconds);
  EXPECT_LT(peak, before + kRssGrowthKib);
  ExpectAttackedSideHealthy();
}
