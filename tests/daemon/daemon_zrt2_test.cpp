// Two real daemons on 127.0.0.1 whose features mask refuses TCP and zRT
// keep a folder identical over zRT2 tunnels alone: files, nested folders, an
// empty file and a link, edits on the other side, deletions, and a large
// file of random bytes compared byte for byte (100 MiB with QV_E2E_FULL=1).
// With every transport allowed, and with only the two UDP transports, both
// daemons prefer the same tunnel. Strangers of three loopback addresses that
// fill zRT2 connections to one daemon with data behind a gap leave its
// resident memory nearly as it was, and the folder syncs on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

using DaemonZrt2Test = PairTest;

}  // namespace

TEST_F(DaemonZrt2Test, TwoDaemonsKeepAFolderIdenticalOverZrt2Alone) {
  // TCP (0x4) and zRT (0x2) refused; the discovery's tunnel tries logged.
  pair->SetEnvironment({"SYNCDEBUGLOG=80004000", "SYNCFEATURES=6"});
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));

  AddEditDelete();
  if (HasFatalFailure()) return;

  const size_t large = sync_pair::full_sizes() ? (100u << 20) : (16u << 20);
  const std::string bytes = sync_pair::random_bytes(large, 5);
  write_file(A("large.bin"), bytes);
  ExpectConverged("large file from A");
  EXPECT_TRUE(read_file(B("large.bin")) == bytes);

  // Only zRT2 was tried, and it carried everything: read in the whole logs
  // of the ended daemons.
  EXPECT_EQ(pair->Stop(kA, SIGTERM), 0);
  EXPECT_EQ(pair->Stop(kB, SIGTERM), 0);
  const std::string logs = pair->Log(kA) + pair->Log(kB);
  EXPECT_TRUE(contains(logs, "transport: zRT2"));
  EXPECT_FALSE(contains(logs, "transport: TCP"));
  EXPECT_FALSE(contains(logs, "transport: zRT,"));
}

namespace {

// The tunnel a daemon's discovery chose last, from its newest "best tunnel
// now is" line in `log`: the remote end's port and the transport.
struct Chosen {
  int port = 0;
  std::string transport;
  bool operator==(const Chosen& o) const { return port == o.port && transport == o.transport; }
};
Chosen last_chosen(const std::string& log) {
  Chosen c;
  const size_t at = log.rfind("best tunnel now is");
  if (at == std::string::npos) return c;
  const size_t end = log.find('\n', at);
  const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t endpoint = line.find("endpoint: "), comma = line.find(',', endpoint);
  const size_t colon = line.rfind(':', comma);
  const size_t transport = line.find("transport: ");
  if (endpoint == std::string::npos || comma == std::string::npos || transport == std::string::npos) return c;
  c.port = atoi(line.c_str() + colon + 1);
  c.transport = line.substr(transport + 11, line.find(',', transport) - transport - 11);
  return c;
}

}  // namespace

// Both daemons open tunnels to each other over every transport they may
// use; each end then prefers the same one. On the local network TCP ranks
// first; with TCP refused zRT and zRT2 rank alike, and two tunnels one side
// opened over them must not be told apart by the order they came up in.
TEST_F(DaemonZrt2Test, BothDaemonsPreferTheSameTunnel) {
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> transports;  // what may be chosen
  } cases[] = {
      {"every transport allowed", {"SYNCDEBUGLOG=80004000"}, {"TCP"}},
      {"TCP refused", {"SYNCDEBUGLOG=80004000", "SYNCFEATURES=4"}, {"zRT", "zRT2"}},
  };
  int step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from_a = pair->LogSize(kA), from_b = pair->LogSize(kB);
    pair->SetEnvironment(c.env);
    ASSERT_TRUE(pair->Start(kA));
    ASSERT_TRUE(pair->Start(kB));
    ++step;
    write_file(A("step" + std::to_string(step)), sync_pair::random_bytes(50000, step));
    ExpectConverged(c.what);
    // Tries still under way may add tunnels: wait until neither side's
    // choice has moved for three seconds.
    Chosen a, b;
    int steady = 0;
    for (int i = 0; i < 60 && steady < 3; i++) {
      sleep(1);
      const Chosen na = last_chosen(pair->LogFrom(kA, from_a)), nb = last_chosen(pair->LogFrom(kB, from_b));
      steady = na == a && nb == b ? steady + 1 : 0;
      a = na;
      b = nb;
    }
    EXPECT_EQ(a.transport, b.transport);
    EXPECT_NE(std::find(c.transports.begin(), c.transports.end(), a.transport), c.transports.end()) << a.transport;
    if (a.transport == "TCP") {
      // The device that opened a TCP tunnel sees the other's peer port; the
      // accepting one sees a port of the opener's own choosing. One opened it.
      EXPECT_NE(a.port == pair->Port(kB), b.port == pair->Port(kA)) << a.port << " " << b.port;
    }
    EXPECT_EQ(pair->Stop(kA, SIGTERM), 0);
    EXPECT_EQ(pair->Stop(kB, SIGTERM), 0);
  }
}

namespace {

// The daemon's sanitizer keeps freed memory in a quarantine of up to
// 256 MiB by default, which would hide what the daemon itself holds.
std::vector<std::string> small_quarantine() {
  const char* now = getenv("ASAN_OPTIONS");
  std::string options = now && *now ? std::string(now) + ":" : std::string();
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=4"};
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A zRT2 peer of its own loopback address that opens connections and fills
// them with data behind a gap (the packet after the handshake is never
// sent), built from the wire format: a 12-byte header (type and version 3,
// flags, connection id, sequence and acknowledgement numbers), then the
// payload.
class Zrt2Stranger {
 public:
  Zrt2Stranger(uint32_t ip, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(ip);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    timeval wait = {0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  ~Zrt2Stranger() { close(fd_); }

  // Opens connection `id` and sends `bytes` after a gap, waiting after each
  // batch until the daemon has taken it; false when the daemon stopped
  // answering.
  bool Fill(uint16_t id, size_t bytes) {
    const uint32_t first = 1000;
    Send(Packet(0x43, id, first, 0, 0));
    std::vector<uint8_t> answer;
    if (!Await(
            id, [&](const std::vector<uint8_t>& d) { return d[1] == 0; }, &answer))
      return false;
    const uint32_t ack = be32(&answer[4]) - 1;
    const size_t payload = 1388;
    // first + 1 is the gap.
    uint32_t next = first + 2;
    for (size_t sent = 0; sent < bytes;) {
      for (int i = 0; i < 64 && sent < bytes; i++, sent += payload) Send(Packet(0x03, id + 1, next++, ack, payload));
      // A round-trip probe behind the batch: its answer says the daemon has
      // taken the batch.
      std::vector<uint8_t> probe = Packet(0x23, id + 1, next, ack, 4);
      probe[1] = 1;
      std::fill(probe.begin() + 12, probe.end(), 0);
      Send(probe);
      const uint32_t marker = next;
      auto answered = [&](const std::vector<uint8_t>& d) { return d[1] == 2 && be32(&d[8]) == marker; };
      if (!Await(id, answered, nullptr)) return false;
    }
    return true;
  }

 private:
  static std::vector<uint8_t> Packet(uint8_t first_byte, uint16_t id, uint32_t seq, uint32_t ack, size_t payload) {
    std::vector<uint8_t> d(12 + payload, 's');
    d[0] = first_byte;
    d[1] = 0;
    d[2] = static_cast<uint8_t>(id >> 8);
    d[3] = static_cast<uint8_t>(id);
    for (int i = 0; i < 4; i++) {
      d[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      d[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    return d;
  }
  void Send(const std::vector<uint8_t>& d) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // Reads until a STATE of connection `id` that `want` accepts arrives (ten
  // seconds at most).
  template <typename Want>
  bool Await(uint16_t id, Want want, std::vector<uint8_t>* out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> d(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = recv(fd_, d.data(), d.size(), 0);
      if (n < 12 || d[0] != 0x23 || (d[2] << 8 | d[3]) != id) continue;
      std::vector<uint8_t> got(d.begin(), d.begin() + n);
      if (!want(got)) continue;
      if (out) *out = std::move(got);
      return true;
    }
    return false;
  }

  int fd_;
  sockaddr_in to_ = {};
};

}  // namespace

// Three addresses open eight zRT2 connections each to A and fill each with
// 1 MiB behind a gap before any handshake: A holds at most a small receive
// buffer for each (it would hold 10 MiB each), and B's file still arrives.
TEST_F(DaemonZrt2Test, StrangersFillingConnectionsBehindAGapHoldLittle) {
  pair->SetEnvironment({"SYNCFEATURES=6"});
  ASSERT_TRUE(pair->Start(kA, 60, nullptr, small_quarantine()));
  ASSERT_TRUE(pair->Start(kB, 60, nullptr, small_quarantine()));
  write_file(B("before"), sync_pair::random_bytes(100000, 1));
  ExpectConverged("before the strangers");
  const pid_t a = pair->Running(kA)->pid();
  const uint64_t before = sync_pair::rss_kib(a);

  const int addresses = 3, connections = 8;
  const size_t each = 1u << 20;
  // Their sockets stay open to the end: an unreachable report for a closed
  // port would cost the daemon's next datagram.
  std::vector<std::unique_ptr<Zrt2Stranger>> strangers;
  for (int i = 0; i < addresses; i++) {
    strangers.push_back(std::make_unique<Zrt2Stranger>(0x7F000002 + static_cast<uint32_t>(i), pair->Port(kA)));
    for (int k = 0; k < connections; k++)
      ASSERT_TRUE(strangers.back()->Fill(static_cast<uint16_t>(0x2000 + 2 * k), each));
  }
  const uint64_t after = sync_pair::rss_kib(a);
  printf(
      "[ figures ] %d x %d zRT2 connections filled with %zu KiB behind a gap; RSS of the daemon %llu KiB before, "
      "%llu KiB after\n",
      addresses, connections, each >> 10, static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(after));
  fflush(stdout);
  // What the strangers sent (24 MiB) would have stayed; the small buffers
  // hold 1.5 MiB. The rest is slack for the allocator.
  EXPECT_LT(after, before + 20 * 1024);

  write_file(B("after"), sync_pair::random_bytes(3u << 20, 2));
  ExpectConverged("after the strangers");
}
