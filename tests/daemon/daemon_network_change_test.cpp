// Two real daemons and changes of network, in network namespaces the tests
// make (tests/tools/netns_run; skipped where none can be made):
// - in a namespace whose only interface is loopback they sync as anywhere
//   else: loopback counts as a network, so nothing stops their folders;
// - joined by a veth pair (A at 10.77.0.2 on "qvdev0", B at 10.77.0.1 in the
//   router's namespace), A's address is removed (A: no network, folders
//   stopped) and added back (A: one rebuild); a file B added during the
//   outage arrives and the web port still answers. The time from the address's return to the file's arrival
//   is reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/common/file_io.h"
#include "tests/common/interface_address.h"
#include "tests/common/netns.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
constexpr uint32_t kDeviceIp = 0x0A4D0002;  // 10.77.0.2, "qvdev0"
constexpr uint32_t kMask = 0xFFFFFF00;

// How often the log holds `text`.
int count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// The status line a GET of "/gui/" gets from the web port on 127.0.0.1, or
// "" when nothing answers.
std::string web_status(const std::string& port_text) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(atoi(port_text.c_str())));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  const char request[] = "GET /gui/ HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class DaemonNetworkChangeTest : public PairTest {};

TEST(DaemonNetworkChange, InNetworkNamespaces) {
  const int loopback = rerun_in_namespace({}, "DaemonNetworkChangeTest.DISABLED_OnlyLoopback*");
  const int veth = rerun_in_namespace({"--veth"}, "DaemonNetworkChangeTest.DISABLED_AnAddressGoes*");
  if (loopback == 77 || veth == 77)
    GTEST_SKIP() << "no network namespaces could be made here (they need root); the daemons did not run there";
  EXPECT_EQ(loopback, 0) << "the daemons in a loopback-only namespace failed (see above)";
  EXPECT_EQ(veth, 0) << "the daemons across a veth pair failed (see above)";
}

// Run inside "netns_run" (only loopback) by the test above.
TEST_F(DaemonNetworkChangeTest, DISABLED_OnlyLoopbackIsStillANetwork) {
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  AddEditDelete();
  // Counted in the whole logs of the ended daemons.
  for (int side : {kA, kB}) EXPECT_EQ(pair->Stop(side, SIGTERM), 0);
  for (int side : {kA, kB}) {
    const std::string log = pair->Log(side);
    EXPECT_EQ(count(log, "Change network from"), 0) << sync_pair::Pair::Name(side) << ":\n" << tail(log);
  }
}

// Run inside "netns_run --veth" by the test above.
TEST_F(DaemonNetworkChangeTest, DISABLED_AnAddressGoesAndComesBackAndSyncResumes) {
  const char* router = getenv("QV_NETNS_ROUTER_FD");
  ASSERT_TRUE(router) << "runs only inside netns_run --veth";
  const int router_fd = atoi(router);
  pair->SetNetwork(kA, ", \"bind_interface\": \"qvdev0\", \"use_upnp\": false");
  pair->SetNetwork(kB, ", \"bind_interface\": \"qvrtr0\", \"use_upnp\": false");
  pair->SetHostAddress(kA, "10.77.0.2");
  pair->SetHostAddress(kB, "10.77.0.1");
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB, 60, [router_fd] {
    if (setns(router_fd, CLONE_NEWNET) != 0) _exit(122);
  }));
  write_file(A("before.txt"), "before the outage\n");
  ExpectConverged("before the outage");
  if (HasFatalFailure()) return;

  size_t from = pair->LogSize(kA);
  ASSERT_TRUE(netns_iface::set_address("qvdev0", 0, 0));
  ASSERT_TRUE(pair->WaitForLog(kA, "Change network from WIRED_NETWORK to NO_NETWORK", from, 30)) << tail(pair->Log(kA));
  write_file(B("outage.bin"), sync_pair::random_bytes(300000, 40));

  from = pair->LogSize(kA);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(netns_iface::set_address("qvdev0", kDeviceIp, kMask));
  ASSERT_TRUE(pair->WaitForLog(kA, "Change network from NO_NETWORK to WIRED_NETWORK", from, 30)) << tail(pair->Log(kA));
  ExpectConverged("after the address came back");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  RecordProperty("seconds_from_address_to_synced", std::to_string(seconds));
  printf("from the address's return to the file on A: %.1f s\n", seconds);
  fflush(stdout);

  // The web port on loopback still answers after the rebuild.
  EXPECT_EQ(web_status(read_file(pair->Storage(kA) + "/http.port")).rfind("HTTP/1.1 ", 0), 0u);
  // A's tunnel to B came back and its state sync ended.
  EXPECT_TRUE(pair->WaitForLog(kA, "Got tunnel", from)) << tail(pair->LogFrom(kA, from));
  EXPECT_TRUE(pair->WaitForLog(kA, "State sync finished", from)) << tail(pair->LogFrom(kA, from));
  // One change each way on A (the address and its netmask made one burst);
  // B's own address never changed. Counted in the whole logs of the ended
  // daemons.
  for (int side : {kA, kB}) EXPECT_EQ(pair->Stop(side, SIGTERM), 0);
  const std::string a_log = pair->Log(kA);
  EXPECT_EQ(count(a_log, "Change network from"), 2) << tail(a_log);
  EXPECT_EQ(count(pair->Log(kB), "Change network from"), 0) << tail(pair->Log(kB));
}

}  // namespace
