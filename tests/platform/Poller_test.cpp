// The kqueue-style poller on socket pairs and loopback sockets: separate read
// and write events, end of file with and without unread bytes, a refused
// connect's error, one-shot suspension, removal, and records collected after
// the registrations changed.
#include "platform/Poller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/SocketOps.h"
#include "tests/common/loopback_port.h"

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(os_socketpair(fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

std::vector<PollEvent> poll_once(Poller& p, int timeout_ms = 0) {
  PollEvent evs[16];
  int n = p.wait(evs, 16, timeout_ms);
  EXPECT_GE(n, 0);
  return std::vector<PollEvent>(evs, evs + (n > 0 ? n : 0));
}

const PollEvent* find(const std::vector<PollEvent>& evs, int fd, int filter) {
  for (const PollEvent& e : evs)
    if (e.fd == fd && e.filter == filter) return &e;
  return nullptr;
}

int tag_read, tag_write;

}  // namespace

TEST(Poller, ReadAndWriteFireAsSeparateEventsWithTheirOwnUserPointers) {
  Poller p;
  ASSERT_EQ(p.open(), 0);
  Pair s;
  ASSERT_EQ(p.add(s.fd[0], kPollRead, &tag_read, false), 0);
  ASSERT_EQ(p.add(s.fd[0], kPollWrite, &tag_write, false), 0);

  // Nothing to read yet: only writable.
  auto evs = poll_once(p);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].filter, kPollWrite);
  EXPECT_EQ(evs[0].udata, &tag_write);
  EXPECT_FALSE(evs[0].eof);

  ASSERT_EQ(write(s.fd[1], "hi", 2), 2);
  evs = poll_once(p);
  ASSERT_EQ(evs.size(), 2u);
  const PollEvent* r = find(evs, s.fd[0], kPollRead);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->udata, &tag_read);
  EXPECT_FALSE(r->eof);
  EXPECT_TRUE(find(evs, s.fd[0], kPollWrite));

  // Level-triggered: still readable until read; removal silences a filter.
  EXPECT_EQ(p.remove(s.fd[0], kPollWrite), 0);
  EXPECT_EQ(p.remove(s.fd[0], kPollWrite), ENOENT);
  evs = poll_once(p);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].filter, kPollRead);
  EXPECT_FALSE(p.is_installed(s.fd[0], kPollWrite));
  EXPECT_TRUE(p.is_installed(s.fd[0], kPollRead));
}

TEST(Poller, EndOfFileComesWithOrWithoutUnreadBytes) {
  struct Case {
    const char* name;
    const char* unread;
  };
  const Case cases[] = {{"data still queued", "abc"}, {"nothing left", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Poller p;
    ASSERT_EQ(p.open(), 0);
    Pair s;
    size_t n = strlen(c.unread);
    if (n) {
      ASSERT_EQ(write(s.fd[1], c.unread, n), static_cast<ssize_t>(n));
    }
    close(s.fd[1]);
    s.fd[1] = -1;
    ASSERT_EQ(p.add(s.fd[0], kPollRead, &tag_read, false), 0);
    auto evs = poll_once(p);
    const PollEvent* r = find(evs, s.fd[0], kPollRead);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->eof);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(r->pending, static_cast<int64_t>(n));
  }
}

TEST(Poller, ARefusedConnectSurfacesItsErrorOnTheWriteRegistration) {
  sockaddr_in unused = unused_loopback_port();
  ASSERT_NE(unused.sin_port, 0);

  Poller p;
  ASSERT_EQ(p.open(), 0);
  int fd = -1;
  ASSERT_EQ(os_socket(kOsFamilyV4, true, &fd), 0);
  int rc = os_connect(fd, reinterpret_cast<sockaddr*>(&unused), sizeof unused);
  if (rc == kErrConnRefused) {
    close(fd);
    GTEST_SKIP() << "the refusal came back from connect itself";
  }
  ASSERT_EQ(rc, EINPROGRESS);
  ASSERT_EQ(p.add(fd, kPollWrite, &tag_write, true), 0);
  auto evs = poll_once(p, 5000);
  const PollEvent* w = find(evs, fd, kPollWrite);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->eof);
  EXPECT_EQ(w->error, kErrConnRefused);  // the code's own number (61), not Linux's
  p.forget(fd);
  close(fd);
}

TEST(Poller, AOneShotRegistrationIsSuspendedAfterFiringUntilReArmed) {
  Poller p;
  ASSERT_EQ(p.open(), 0);
  Pair s;
  ASSERT_EQ(write(s.fd[1], "x", 1), 1);
  ASSERT_EQ(p.add(s.fd[0], kPollRead, &tag_read, true), 0);
  ASSERT_EQ(p.add(s.fd[0], kPollWrite, &tag_write, false), 0);

  auto evs = poll_once(p);
  EXPECT_TRUE(find(evs, s.fd[0], kPollRead));
  EXPECT_FALSE(p.is_installed(s.fd[0], kPollRead));
  // Still readable, but suspended; the plain write registration keeps firing.
  evs = poll_once(p);
  EXPECT_FALSE(find(evs, s.fd[0], kPollRead));
  EXPECT_TRUE(find(evs, s.fd[0], kPollWrite));

  ASSERT_EQ(p.add(s.fd[0], kPollRead, &tag_read, true), 0);
  evs = poll_once(p);
  EXPECT_TRUE(find(evs, s.fd[0], kPollRead));
}

TEST(Poller, ADescriptorNumberReusedWithoutForgetIsTakenOver) {
  Poller p;
  ASSERT_EQ(p.open(), 0);
  int old_fd = -1;
  {
    Pair s;
    ASSERT_EQ(p.add(s.fd[0], kPollWrite, &tag_write, false), 0);
    old_fd = s.fd[0];
  }  // closed behind the poller's back: the system queue drops it by itself
  EXPECT_TRUE(poll_once(p).empty());
  Pair t;
  ASSERT_EQ(t.fd[0], old_fd) << "the system did not hand out the same number";
  ASSERT_EQ(p.add(t.fd[0], kPollWrite, &tag_read, false), 0);
  auto evs = poll_once(p);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].udata, &tag_read);
}

// Another thread may change the registrations between the system wait and
// the collection (the network loop waits without its lock): the records are
// read against the registrations as they are when collected, also when the
// registry grew meanwhile.
TEST(Poller, RecordsAreCollectedAgainstTheRegistrationsOfThatMoment) {
  Poller p;
  ASSERT_EQ(p.open(), 0);
  Pair a, b;
  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  ASSERT_EQ(p.add(a.fd[0], kPollRead, &tag_read, false), 0);
  ASSERT_EQ(p.add(b.fd[0], kPollRead, &tag_read, false), 0);
  PollEvent evs[16];
  ASSERT_EQ(p.wait_system(16, 0), 2);
  // Meanwhile: one registration goes, the other gets a new user pointer,
  // and a descriptor with a higher number is registered.
  p.forget(a.fd[0]);
  ASSERT_EQ(p.add(b.fd[0], kPollRead, &tag_write, false), 0);
  std::vector<Pair> more(64);
  for (const Pair& m : more) ASSERT_EQ(p.add(m.fd[0], kPollWrite, &tag_write, false), 0);
  int n = p.collect(evs, 16);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(evs[0].fd, b.fd[0]);
  EXPECT_EQ(evs[0].udata, &tag_write);
  // A collection takes the records of one wait only once.
  EXPECT_EQ(p.collect(evs, 16), 0);
}

TEST(SocketOps, TheSixNamedErrorsTranslateBothWays) {
  struct Case {
    int native, code;
  };
  const Case cases[] = {{EADDRINUSE, 48}, {ENETUNREACH, 51},  {ECONNABORTED, 53}, {ECONNRESET, 54},
                        {ETIMEDOUT, 60},  {ECONNREFUSED, 61}, {EAGAIN, EAGAIN},   {EINPROGRESS, EINPROGRESS}};
  for (const Case& c : cases) {
    EXPECT_EQ(os_error_code(c.native), c.code) << c.native;
    EXPECT_EQ(os_native_errno(c.code), c.native) << c.code;
  }
}

TEST(SocketOps, SendingToAClosedPeerReportsAnErrorInsteadOfRaisingSigpipe) {
  Pair s;
  close(s.fd[1]);
  s.fd[1] = -1;
  // With SIGPIPE at its default action this would end the test process.
  EXPECT_EQ(os_send(s.fd[0], "x", 1), -int64_t{EPIPE});
}
