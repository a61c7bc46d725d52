// The paced send thread: datagrams leave at their send times in arrival
// order, those still ahead keep their places, and one that cannot be sent
// never holds back the others.
#include "net/UdpPacedSender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/UDPSocketManager.h"
#include "platform/SocketOps.h"

namespace {

// Atomic because the paced send thread reads the clock while the test thread moves it forward.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// A send that records what left and fails as a row says.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> sent;
  // Not read by any test below.
  std::vector<int> attempts_of_fail;  // per failing datagram
  int error = 0;                      // the failing datagram's error
  // Compared with the zero-based attempt count, so 3 means attempts 0, 1 and 2 fail and the fourth
  // goes, leaving `attempts` at 4; -1 matches no attempt, so it fails every time.
  int succeed_after = -1;             // attempts before it goes (-1: never)
  int attempts = 0;

  // Runs on the paced thread in place of a socket send: the destination is ignored, and only the
  // datagram "fail" can fail, with `error` as the reported cause.
  static int64_t send(void* self, const SockAddr&, const uint8_t* bytes, size_t length, int* error) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> guard(r->mutex);
    std::string s(reinterpret_cast<const char*>(bytes), length);
    // The post-increment counts every attempt on "fail", including the one that succeeds; other
    // datagrams are never counted.
    if (s == "fail" && r->attempts++ != r->succeed_after) {
      *error = r->error;
      return -1;
    }
    r->sent.push_back(s);
    return static_cast<int64_t>(length);
  }
  // Returns a copy under the lock, so the test thread can compare it while the send thread keeps
  // appending.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(mutex);
    return sent;
  }
};

// Polls every 2 ms for about 10 s, then checks once more, so a condition met at the deadline still
// counts.
template <typename F>
bool wait_for(F done) {
  for (int i = 0; i < 5000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The length comes from strlen, so the terminating zero is not sent.
void queue(UdpPacedSender& p, const char* text, uint64_t at) {
  p.queue(SockAddr::from_ip4(0x7F000001, 9), reinterpret_cast<const uint8_t*>(text), strlen(text), at);
}

}  // namespace

TEST(UdpPacedSender, ADatagramStillAheadWaitsWhileLaterDueOnesLeave) {
  Recorder r;
  UdpPacedSender p(&Recorder::send, &r);
  g_now = 1000;
  // Set before start so the thread reads the fake clock from its first pass.
  p.set_clock(fake_clock);
  ASSERT_TRUE(p.start());
  queue(p, "later", 5000);
  queue(p, "due 1", 1000);
  // With the clock at 1000, "due 1" and "due 2" are both due; they leave in arrival order even
  // though "due 2" has the earlier time.
  queue(p, "due 2", 900);
  // A datagram leaves the count just after its send returns.
  ASSERT_TRUE(wait_for([&] { return r.taken().size() == 2 && p.waiting() == 1; }));
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"due 1", "due 2"}));
  EXPECT_EQ(p.waiting(), 1u);
  // Moving the clock to 5000 makes "later" due.
  g_now = 5000;
  ASSERT_TRUE(wait_for([&] { return r.taken().size() == 3; }));
  EXPECT_EQ(r.taken().back(), "later");
  p.stop();
  EXPECT_FALSE(p.running());
}

TEST(UdpPacedSender, AFailingDatagramNeverHoldsBackTheOthers) {
  const struct {
    const char* what;
    int error;
    int succeed_after;
    bool leaves;
    int attempts;  // at least
  } rows[] = {
      {"a hard error: dropped at once", EACCES, -1, false, 1},
      {"unreachable: dropped at once", EHOSTUNREACH, -1, false, 1},
      {"a full buffer for a while: sent later", ENOBUFS, 3, true, 4},
      {"interrupted once: sent on the next pass", EINTR, 1, true, 2},
      {"a full buffer for good: given up", EAGAIN, -1, false, static_cast<int>(UdpPacedSender::kSoftRetries)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Recorder r;
    r.error = row.error;
    r.succeed_after = row.succeed_after;
    UdpPacedSender p(&Recorder::send, &r);
    g_now = 1000;
    p.set_clock(fake_clock);
    ASSERT_TRUE(p.start());
    queue(p, "fail", 1000);
    queue(p, "next", 1000);
    // A waiting count of 0 means both datagrams were either sent or dropped.
    ASSERT_TRUE(wait_for([&] { return p.waiting() == 0; }));
    std::vector<std::string> sent = r.taken();
    EXPECT_EQ(sent.size(), row.leaves ? 2u : 1u);
    // Whether or not "fail" leaves, "next" is always sent.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "next"), sent.end());
    EXPECT_EQ(p.dropped(), row.leaves ? 0u : 1u);
    // Only a lower bound, because further retries may follow before the count is read.
    EXPECT_GE(r.attempts, row.attempts);
  }
}

TEST(UdpPacedSender, TheBroadcastAddressRefusedByTheSocketIsDroppedAndTheRestLeaves) {
  UDPSocketManager m;
  ASSERT_EQ(m.bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  int rx = -1;
  ASSERT_EQ(os_socket(kOsFamilyV4, false, &rx), 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(os_bind(rx, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t len = sizeof in;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&in), &len), 0);
  SockAddr to = SockAddr::from_ip4(0x7F000001, ntohs(in.sin_port));
  // Without SO_BROADCAST the system refuses this destination every time.
  const uint8_t first[] = "to everyone";
  // With time 0 it is due at once. `sizeof first` includes the terminating zero, so it is 12 bytes
  // and is never counted as one of the 1-byte datagrams.
  m.queue_paced(SockAddr::from_ip4(0xFFFFFFFF, to.port), first, sizeof first, 0);
  // Each datagram carries its own index, so the receiver can check their order.
  for (uint8_t i = 0; i < 3; i++) m.queue_paced(to, &i, 1, 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(wait_for([&] {
    uint8_t b[64];
    struct sockaddr_storage from;
    int64_t n = os_recvfrom(rx, b, sizeof b, &from);
    if (n == 1) got.push_back(b[0]);
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2}));
  // The broadcast datagram is dropped exactly once, and the three after it are not held back.
  EXPECT_EQ(m.paced().dropped(), 1u);
  m.close_socket();
  // Closing the manager's socket also stops its paced thread.
  EXPECT_FALSE(m.paced().running());
  os_close_socket(rx, false);
}
