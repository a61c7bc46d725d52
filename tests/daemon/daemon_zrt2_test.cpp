// Two real daemons on 127.0.0.1 whose features mask refuses TCP and zRT
// keep a folder identical over zRT2 tunnels alone: files, nested folders, an
// empty file and a link, edits on the other side, deletions, and a large
// file of random bytes compared byte for byte (100 MiB with QV_E2E_FULL=1).
// With every transport allowed, and with only the two UDP transports, both
// daemons prefer the same tunnel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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

  // Only zRT2 was tried, and it carried everything.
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
