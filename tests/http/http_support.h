// Web-port connections over a socket pair, with the network loop turned on
// the test's thread: the test writes a request on its end and reads the
// answer back.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/Clock.h"
#include "http/HttpConnection.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "platform/SocketOps.h"

namespace httptest {

// Turns the loop a few times without waiting. One loop clock for the whole
// run, so that the second ticks (and with them the time limits) follow the
// clock a test moves.
inline void turns(int n = 3) {
  network_init();
  static NetworkLoopClock clock;
  static bool started = false;
  if (!started) network_loop_clock_start(&clock);
  started = true;
  for (int i = 0; i < n; i++) network_loop_turn(&clock, 0);
}

// Attaches one end of a socket pair to the connection; the other end is the
// client's.
inline int attach(HttpConnection* c) {
  int fds[2];
  EXPECT_EQ(os_socketpair(fds), 0);
  network_init();
  NetworkLock lock;
  network_count_descriptor(1);
  c->attach(fds[0]);
  return fds[1];
}

inline void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      turns(1);  // the server reads and makes room
    } else {
      return;  // the server closed
    }
  }
}

// What the client end holds after the loop has run until `done` is true for
// it or the other end closed, bounded in real time. *closed tells whether
// the server closed.
template <typename Done>
std::string read_until(int fd, Done done, bool* closed = nullptr) {
  std::string got;
  bool eof = false;
  uint64_t start = get_milliseconds();
  for (int i = 0; !eof && !done(got); i++) {
    if (!clock_is_fake() && get_milliseconds() - start > 5000) break;
    if (clock_is_fake() && i > 2000) break;
    turns(1);
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno != EAGAIN) eof = true;
      break;
    }
    if (!eof) usleep(200);
  }
  if (closed) *closed = eof;
  return got;
}

// How many whole answers (head and Content-Length bytes of body) the text
// holds.
inline int whole_answers(const std::string& s) {
  int n = 0;
  size_t at = 0;
  for (;;) {
    size_t end = s.find("\r\n\r\n", at);
    if (end == std::string::npos) return n;
    size_t length = 0;
    size_t cl = s.find("Content-Length: ", at);
    if (cl != std::string::npos && cl < end) length = std::stoul(s.substr(cl + 16));
    if (s.size() < end + 4 + length) return n;
    n++;
    at = end + 4 + length;
  }
}

// The answers until `count` whole ones arrived or the server closed.
inline std::string answers(int fd, int count, bool* closed = nullptr) {
  return read_until(
      fd, [count](const std::string& s) { return whole_answers(s) >= count; }, closed);
}

// Whether the server has closed its end (reads what is left).
inline bool server_closed(int fd) {
  bool closed = false;
  read_until(
      fd, [](const std::string&) { return false; }, &closed);
  return closed;
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace httptest
