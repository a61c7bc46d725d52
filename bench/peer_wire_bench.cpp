// A file of 1 GiB from one test node to the other (two processes on
// 127.0.0.1) over the peer wire inside the encrypted tunnel the nodes made:
// metadata, requests, disk reads and writes, hash checks. Against it, a
// plain TCP copy of the same file over loopback written here (read from disk
// on one side, written to disk on the other). Reported: wall time (manual)
// and the CPU seconds spent on each side. Files go to $QV_BENCH_DIR
// (default /tmp).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/tools/node_process.h"

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;
// 2 << 20 is 2 MiB, so the 1 GiB file splits into 1,073,741,824 / 2,097,152 = 512 pieces.
constexpr uint64_t kPiece = 2 << 20;

// An unset or empty QV_BENCH_DIR both fall back to /tmp.
std::string bench_dir() {
  const char* d = getenv("QV_BENCH_DIR");
  return d && *d ? d : "/tmp";
}

// The source file, written once per process.
const std::string& source() {
  // The static initializer runs on the first call only, so both benchmarks share one file. Its
  // bytes come from a linear congruential sequence seeded with 99, keeping bits 24 to 31 of each
  // state, so every process writes identical content.
  static std::string path = [] {
    std::string p = bench_dir() + "/qvbench-peer-wire-source.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 99;
    // kSize is 1024 whole blocks of 1 MiB, so the file ends at exactly kSize bytes.
    for (uint64_t at = 0; at < kSize; at += block.size()) {
      for (char& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

// RUSAGE_THREAD counts only the calling thread, so each side must call this from its own thread.
double thread_cpu_seconds() {
  rusage use = {};
  getrusage(RUSAGE_THREAD, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

struct Progress {
  unsigned long long held = 0, pieces = 0;
  double seconds = 0, cpu = 0;
};

// Fails when the reply does not parse into all six fields or reports any failures; the state word
// is read and dropped.
bool read_transfer(nodetest::NodeProcess& node, Progress* p) {
  std::string line = node.Ask("transfer", "transfer ", 30000);
  unsigned long long failures = 0;
  char state[32];
  return sscanf(line.c_str(), "transfer held=%llu pieces=%llu failures=%llu state=%31s seconds=%lf cpu=%lf", &p->held,
                &p->pieces, &failures, state, &p->seconds, &p->cpu) == 6 &&
         failures == 0;
}

void BM_PeerWireFileThroughTunnel(benchmark::State& state) {
  const std::string& from = source();
  int run = 0;
  for (auto _ : state) {
    nodetest::NodeProcess a, b;
    const std::string key = SyncSecret::GenerateV3().c_str();
    int port = 0;
    // A starts first and prints its port, which B is given as its host; both must then report
    // finding the other.
    if (!a.Start({"--key", key}) || sscanf(a.WaitFor("ready ").c_str(), "ready port=%d", &port) != 1 ||
        !b.Start({"--key", key, "--host", "127.0.0.1:" + std::to_string(port)}) || b.WaitFor("found ", 20000).empty() ||
        a.WaitFor("found ", 20000).empty()) {
      state.SkipWithError("the test nodes did not find each other (build tests/test_node)");
      return;
    }
    char info[64] = {}, file[64] = {};
    if (sscanf(a.Ask("serve " + from + " " + std::to_string(kPiece), "serving", 600000).c_str(), "serving %63s %63s",
               info, file) != 2) {
      state.SkipWithError("serving failed");
      return;
    }
    // The sender's CPU for this transfer is its reading afterwards minus this one; the receiver's
    // is taken whole.
    Progress before_a, before_b;
    read_transfer(a, &before_a);
    const std::string to = bench_dir() + "/qvbench-peer-wire-fetched-" + std::to_string(run++) + ".bin";
    b.Ask("transfer", "transfer ");  // nothing yet; keeps the order of lines
    b.Ask("fetch " + to + " " + std::to_string(kSize) + " " + std::to_string(kPiece) + " " + info + " " + file,
          "fetch");
    Progress pb;
    // The nonzero pieces check keeps 0 held of 0 pieces from counting as done before the fetch
    // knows its size. A failed read ends the loop, and the check below then skips.
    while (read_transfer(b, &pb) && !(pb.pieces && pb.held == pb.pieces))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Progress pa;
    read_transfer(a, &pa);
    if (!(pb.pieces && pb.held == pb.pieces)) {
      state.SkipWithError("the fetch failed");
      return;
    }
    // The time recorded is the one the receiving node reports, not a clock kept here.
    state.SetIterationTime(pb.seconds);
    state.counters["cpu_sender_s"] = pa.cpu - before_a.cpu;
    state.counters["cpu_receiver_s"] = pb.cpu;
    a.Stop();
    b.Stop();
    remove(to.c_str());
    // The fetch leaves a second file beside the target, removed with it.
    remove((to + ".qvs").c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}

// The same bytes from disk through a loopback TCP connection to disk.
void BM_PlainTcpCopyOfTheSameFile(benchmark::State& state) {
  const std::string& from = source();
  for (auto _ : state) {
    // The zeroed address has port 0, so the kernel picks one; getsockname writes it back into
    // `at`, which connect then uses.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      state.SkipWithError("no loopback socket");
      return;
    }
    const std::string to = bench_dir() + "/qvbench-peer-wire-copied.bin";
    double receiver_cpu = 0;
    uint64_t received = 0;
    // The clock starts before the receiver thread, so accepting and thread start are timed too.
    auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      int fd = accept(listener, nullptr, nullptr);
      FILE* out = fopen(to.c_str(), "wb");
      std::vector<char> buffer(1 << 20);
      // recv returns 0 once the sender closes, ending the loop; if the output file cannot be
      // opened, nothing is read and received stays 0.
      for (ssize_t n; fd >= 0 && out && (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
        received += static_cast<uint64_t>(n);
      }
      if (out) fclose(out);
      if (fd >= 0) close(fd);
      // Read inside the receiver thread, as only that thread's usage counts.
      receiver_cpu = thread_cpu_seconds();
    });
    const double cpu_before = thread_cpu_seconds();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      FILE* in = fopen(from.c_str(), "rb");
      std::vector<char> buffer(1 << 20);
      for (size_t n; in && (n = fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
        // send may take only part of the buffer; the rest is sent again. MSG_NOSIGNAL turns a
        // broken connection into an error return instead of SIGPIPE.
        for (size_t sent = 0; sent < n;) {
          ssize_t k = send(fd, buffer.data() + sent, n - sent, MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += static_cast<size_t>(k);
        }
      }
      if (in) fclose(in);
    }
    // Closing gives the receiver its end of stream; without it the join below would wait forever.
    close(fd);
    const double sender_cpu = thread_cpu_seconds() - cpu_before;
    receiver.join();
    close(listener);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["cpu_sender_s"] = sender_cpu;
    state.counters["cpu_receiver_s"] = receiver_cpu;
    if (received != kSize) state.SkipWithError("the copy was short");
    remove(to.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}

}  // namespace

// Each run moves 1 GiB, so one iteration is made; with manual time the reported time is what
// SetIterationTime gave.
BENCHMARK(BM_PeerWireFileThroughTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlainTcpCopyOfTheSameFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
