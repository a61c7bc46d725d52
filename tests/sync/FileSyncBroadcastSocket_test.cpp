// Local discovery's multicast, in a network namespace the test makes (the
// tool tests/tools/netns_run: loopback up with multicast, and two more
// local-network addresses). The namespace cases run in a second run of this
// binary inside the namespace; here they are disabled, and one test starts
// that run (or skips, with the reason, where no namespace can be made).
#include "sync/FileSyncBroadcastSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "tests/tools/node_process.h"

extern char** environ;

using nodetest::NodeProcess;

namespace {

// A socket of the test that hears the group on the namespace's loopback and
// can send to it.
class GroupSocket {
 public:
  GroupSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(FileSyncBroadcastSocket::kPort);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m = {};
    m.imr_multiaddr.s_addr = htonl(FileSyncBroadcastSocket::kGroup);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    in_addr out = {};
    out.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
  }
  ~GroupSocket() { close(fd_); }
  bool ok() const { return ok_; }

  // The distinct datagrams that arrive until `quiet_ms` pass without one
  // (or `limit_ms` in all).
  std::set<std::string> Receive(int quiet_ms, int limit_ms = 3000) {
    std::set<std::string> got;
    for (int waited = 0; waited < limit_ms; waited += quiet_ms) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) {
        if (!got.empty()) break;
        continue;
      }
      char buf[16384];
      ssize_t n;
      while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) got.insert(std::string(buf, static_cast<size_t>(n)));
    }
    return got;
  }
  void Send(const Vector<uint8_t>& bytes) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(FileSyncBroadcastSocket::kPort);
    to.sin_addr.s_addr = htonl(FileSyncBroadcastSocket::kGroup);
    sendto(fd_, bytes.begin(), static_cast<size_t>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The share ids a multicast ping lists (empty for anything else).
std::vector<std::string> shares_of(const std::string& datagram) {
  std::vector<std::string> out;
  BencEntity ping;
  if (CheckPacketMagic(datagram.data(), datagram.size()) != 1 || !ParsePacket(datagram.data(), datagram.size(), &ping))
    return out;
  BencEntity* list = ping.get_list("shares");
  for (int64_t i = 0; list && i < list->list_size(); i++) {
    size_t n = 0;
    const char* s = list->list_get_bytes(i, &n);
    if (s) out.emplace_back(s, n);
  }
  return out;
}

std::string share_of(const std::string& key) {
  Vector<uint8_t> id = CreateUnmanagedFolderKey(key.c_str())->GetShareId();
  return std::string(reinterpret_cast<const char*>(id.begin()), static_cast<size_t>(id.size()));
}

std::vector<std::string> multicast_node(const std::vector<std::string>& keys, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--multicast", "--manual-clock", "--bind", "0.0.0.0"};
  for (const std::string& k : keys) {
    args.push_back("--key");
    args.push_back(k);
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

TEST(Multicast, InANetworkNamespaceOfItsOwn) {
  std::string runner = nodetest::node_binary();
  runner.replace(runner.rfind("test_node"), 9, "netns_run");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::vector<std::string> all = {runner, self, "--gtest_filter=MulticastInNamespace.*",
                                  "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no network namespace could be made here (it needs root and network "
                    "namespaces); the multicast cases did not run";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the multicast cases failed inside the namespace (see above)";
}

TEST(MulticastInNamespace, DISABLED_ThreeFoldersAreAnnouncedForTenSecondsAndALaterOneJoins) {
  GroupSocket group;
  ASSERT_TRUE(group.ok());
  std::vector<std::string> keys;
  for (int i = 0; i < 4; i++) keys.push_back(SyncSecret::GenerateV3().c_str());
  NodeProcess node;
  ASSERT_TRUE(node.Start(multicast_node({keys[0], keys[1], keys[2]})));
  ASSERT_NE(node.WaitFor("ready"), "");
  for (int second = 1; second <= 16; second++) {
    SCOPED_TRACE("second " + std::to_string(second));
    if (second == 6) {
      ASSERT_NE(node.Ask("add " + keys[3], "added"), "");
    }
    ASSERT_NE(node.Ask("tick 1", "ticked"), "");
    std::set<std::string> datagrams = second == 16 ? group.Receive(300, 300) : group.Receive(100);
    if (second == 16) {
      EXPECT_TRUE(datagrams.empty()) << "announced past ten seconds";
      continue;
    }
    // One datagram a second (sent on each of the node's sockets).
    ASSERT_EQ(datagrams.size(), 1u);
    std::vector<std::string> shares = shares_of(*datagrams.begin());
    std::vector<std::string> expected;
    if (second <= 10) expected = {share_of(keys[0]), share_of(keys[1]), share_of(keys[2])};
    if (second >= 6) expected.push_back(share_of(keys[3]));
    EXPECT_EQ(shares, expected);
  }
}

TEST(MulticastInNamespace, DISABLED_OneSocketPerLocalAddressOrOnlyTheBoundInterfaces) {
  std::string key = SyncSecret::GenerateV3().c_str();
  NodeProcess every, bound;
  ASSERT_TRUE(every.Start(multicast_node({key})));
  ASSERT_TRUE(bound.Start(multicast_node({key}, {"--bind-interface", "lo"})));
  // 127.0.0.1, 10.7.0.1 and 192.168.7.1 are local-network addresses.
  EXPECT_EQ(every.Ask("sockets", "sockets"), "sockets 3");
  EXPECT_EQ(bound.Ask("sockets", "sockets"), "sockets 1");
}

TEST(MulticastInNamespace, DISABLED_TwoNodesOnOneMachineBothHearTheGroupAndFindEachOther) {
  GroupSocket group;
  ASSERT_TRUE(group.ok());
  std::string key = SyncSecret::GenerateV3().c_str();
  NodeProcess x, y;
  ASSERT_TRUE(x.Start(multicast_node({key})));
  ASSERT_TRUE(y.Start(multicast_node({key})));
  ASSERT_NE(x.WaitFor("ready"), "");
  ASSERT_NE(y.WaitFor("ready"), "");
  // A ping of a device that is not there reaches both through the group.
  BencEntity ping;
  ping.init_dict();
  ping.set_string("m", "ping");
  ping.set_string("peer", "\x10zzzzzzzzzzzzzzzzzz9", 20);
  BencEntity shares;
  shares.init_list();
  std::string share = share_of(key);
  shares.list_append_string(share.data(), static_cast<int64_t>(share.size()));
  ping.insert("shares", shares);
  ping.set_int("port", 5555);
  group.Send(BuildPacket(ping));
  std::string ghost = "peer 107A7A7A7A7A7A7A7A7A7A7A7A7A7A7A7A7A7A39";
  for (NodeProcess* n : {&x, &y}) {
    std::string line;
    for (int i = 0; i < 50 && line.empty(); i++) {
      n->Send("peers");
      line = n->WaitFor(ghost, 200);
      n->WaitFor("peers end", 2000);
    }
    // Every socket of the node bound to the port hears the group once.
    size_t at = line.find("pings=");
    ASSERT_NE(at, std::string::npos) << "the group's ping did not arrive";
    EXPECT_GE(atoi(line.c_str() + at + 6), 1) << line;
  }
  // Their own announcements find each other, and a tunnel follows.
  x.Send("tick 1");
  y.Send("tick 1");
  EXPECT_NE(x.WaitFor("found "), "");
  EXPECT_NE(y.WaitFor("found "), "");
}
