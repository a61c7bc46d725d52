// The paced send thread of a UDP manager. zRT2 hands each datagram over
// with the time before which it must not leave (on the clock zRT2 reads);
// the thread keeps them in arrival order and sends every one that is due,
// while those still ahead keep their places. The network thread only
// queues: it never waits for a send.
//
// Send times are real time: datagrams pace a real link, so they follow the
// steady clock even while a test moves the process's clock by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/Thread.h"

// Microseconds of the steady clock, from one second at the first reading:
// zRT2's send times and the thread's readings of them.
uint64_t paced_clock_us();

class UdpPacedSender {
 public:
  using Clock = uint64_t (*)();
  // Sends one datagram: the count sent, or -1 with the error in *error.
  using SendFn = int64_t (*)(void* owner, const SockAddr& to, const uint8_t* bytes, size_t length, int* error);
  // Passes a datagram that fails softly (the socket's buffer is full) is
  // tried on before it is given up.
  static constexpr uint32_t kSoftRetries = 200;

  UdpPacedSender(SendFn send, void* owner);
  ~UdpPacedSender();
  UdpPacedSender(const UdpPacedSender&) = delete;
  UdpPacedSender& operator=(const UdpPacedSender&) = delete;

  // The clock of the send times (tests); paced_clock_us by default.
  void set_clock(Clock clock) { clock_.store(clock); }
  // Starts the thread once; false when it could not start.
  bool start();
  // Stops and joins the thread; what is pending is dropped.
  void stop();
  bool running() const { return thread_.running.load(); }

  // Any thread: the datagram leaves once the clock reaches `send_time`.
  void queue(const SockAddr& to, const uint8_t* bytes, size_t length, uint64_t send_time);

  // Figures (any thread).
  uint64_t sent() const { return sent_.load(); }
  uint64_t dropped() const { return dropped_.load(); }  // given up after failing
  uint64_t wakeups() const { return wakeups_.load(); }
  // The thread's handle while it runs (a test tool reads its CPU time).
  ThreadId thread_handle() const { return thread_.handle(); }
  size_t waiting() const;

 private:
  struct Record {
    SockAddr to;
    std::vector<uint8_t> bytes;
    uint64_t send_time = 0;
    uint32_t soft_failures = 0;
  };
  static void* thread_main(void* self);
  void loop();
  // One walk over the pending list.
  void walk(uint64_t now);

  SendFn send_;
  void* owner_;
  std::atomic<Clock> clock_;
  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;      // under queue_mutex_
  std::vector<Record> queued_;  // handed over, not yet taken by the thread
  std::list<Record> pending_;   // the thread's own
  std::atomic<size_t> pending_count_{0};
  std::atomic<bool> stopping_{false};
  Thread thread_;
  std::atomic<uint64_t> sent_{0}, dropped_{0}, wakeups_{0};
};
