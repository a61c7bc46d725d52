// A tracker for tests: it listens for framed "get_peers" requests over TCP
// and, when asked, takes the zRT connections of the process's UDP port; it
// remembers every device that asked for a share (the address its
// connection came from, with the "lp" port when one was sent, and "la" as
// sent) and answers each request with the share's other devices, its clock
// and the asker's address as seen. Used in one process by the tracker
// client's tests and as its own process (tests/tools/test_tracker.cpp) by
// the daemon tests. Runs on the network thread (or the test's loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/SockAddr.h"

class TestTrackerConn;
class TestTrackerListener;
class VirtualSocket;

class TestTracker {
 public:
  struct Request {
    std::string share;
    std::string peer;
    SockAddr from;
    bool zrt;
  };

  TestTracker();
  ~TestTracker();

  // Listens for TCP at `at` (port 0: any free one). With `zrt` the zRT
  // connections that reach this process become tracker connections (the
  // process's UDP port must be bound and zRT's transport parts registered
  // with TestTracker::AcceptZrt as their accept). Network lock taken.
  bool Start(const SockAddr& at, bool zrt);
  // Closes the listener and every connection.
  void Stop();
  // Closes every connection (the devices see their tracker fail).
  void DropConnections();
  // While off, requests are recorded but not answered.
  void SetAnswering(bool on);
  // Replaces the answer for requests (tests that send odd answers).
  void SetAnswerMaker(std::function<std::string(const Request&)> maker);
  SockAddr address() const;
  // Told of every request (on the network thread).
  void SetObserver(std::function<void(const Request&)> observer);

  std::vector<Request> requests() const;
  size_t connection_count() const;

  // The zRT accept to register (one tracker per process takes them).
  static void AcceptZrt(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote);

 private:
  friend class TestTrackerConn;
  struct Device {
    SockAddr address;
    std::string local;  // "la" as sent
  };
  // The answer to one request (its connection's network lock held).
  std::string Answer(const std::string& body, const SockAddr& from, bool zrt, bool* reply);

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Device>> shares_;
  std::vector<Request> requests_;
  bool answering_ = true;
  std::function<std::string(const Request&)> maker_;
  std::function<void(const Request&)> observer_;
  TestTrackerListener* listener_ = nullptr;
  SockAddr at_;
  std::vector<TestTrackerConn*> conns_;  // network lock
};
