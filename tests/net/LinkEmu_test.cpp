// The emulated link of tests/tools/link_emu between the two namespaces of
// "netns_run --veth --link": datagrams echoed across it come back after the
// set delay both ways, and about as many as its loss lets through. The case
// runs in a second run of this binary inside the namespaces (skipped, with
// the reason, where none can be made).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/common/netns.h"

namespace {

int64_t now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

TEST(LinkEmu, DelaysAndDropsAsSet) {
  int code = rerun_in_namespace({"--veth", "--link", "rate=100mbit delay=10ms loss=20 seed=3"}, "LinkEmuInside.*");
  if (code == 77)
    GTEST_SKIP() << "no network namespace with an emulated link could be made here (it needs root, "
                    "network namespaces and /dev/net/tun); the link cases did not run";
  EXPECT_EQ(code, 0) << "the link cases failed inside the namespaces (see above)";
}

// 10 ms each way and 20% loss each way: a round trip takes at least 20 ms
// and 64% of the echoes come back.
TEST(LinkEmuInside, DISABLED_EchoesComeBackAfterTheDelayAndAsTheLossAllows) {
  const char* router_fd = getenv("QV_NETNS_ROUTER_FD");
  ASSERT_TRUE(router_fd) << "runs only inside netns_run --veth --link";
  std::atomic<bool> stop{false};
  std::atomic<bool> listening{false};
  std::thread echo([&] {
    if (setns(atoi(router_fd), CLONE_NEWNET) != 0) return;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = address("10.77.0.1", 7777);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    listening = true;
    char buffer[64];
    while (!stop) {
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from = {};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) sendto(s, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
    close(s);
  });
  for (int i = 0; i < 100 && !listening; i++) usleep(10000);
  ASSERT_TRUE(listening);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in to = address("10.77.0.1", 7777);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  constexpr int kSent = 300;
  int back = 0;
  int64_t shortest = -1;
  int64_t end = 0;
  for (int i = 0; i < kSent || now_us() < end;) {
    if (i < kSent) {
      int64_t sent = now_us();
      ASSERT_EQ(send(s, &sent, sizeof sent, 0), static_cast<ssize_t>(sizeof sent));
      if (++i == kSent) end = now_us() + 300000;
    }
    pollfd p = {s, POLLIN, 0};
    poll(&p, 1, 3);
    int64_t stamp;
    while (recv(s, &stamp, sizeof stamp, 0) == static_cast<ssize_t>(sizeof stamp)) {
      back++;
      int64_t rtt = now_us() - stamp;
      if (shortest < 0 || rtt < shortest) shortest = rtt;
    }
  }
  stop = true;
  echo.join();
  close(s);
  EXPECT_GE(shortest, 20000);
  EXPECT_LT(shortest, 40000);
  EXPECT_GT(back, kSent * 50 / 100);
  EXPECT_LT(back, kSent * 78 / 100);
}
