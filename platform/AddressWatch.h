// The system's notices of changed addresses: a netlink route socket that
// hears IPv4 addresses come and go and links change, waited on together with
// a stop signal and a notice of the wall clock jumping (which a resume from
// sleep gives too), and the reader of the message buffers it delivers.
#pragma once

#include <cstddef>
#include <cstdint>

// What one or more buffers of route messages held.
struct RouteNotice {
  uint32_t addresses = 0;  // IPv4 addresses added or removed
  uint32_t links = 0;      // links added, removed or changed
  uint32_t other = 0;      // messages of other types, or too short for theirs
  uint32_t overruns = 0;   // the system dropped messages (or reported an error)
  bool truncated = false;  // a length ran past the buffer: the rest was not read
  // The last IPv4 address message: its address (host order, 0 when it
  // carried none), interface index and whether it was an addition.
  uint32_t last_ip = 0;
  uint32_t last_index = 0;
  bool last_added = false;
};

// Reads the messages of one buffer as the socket delivers it and adds them to
// `notice`. Every length comes from the buffer and is checked against the
// bytes left before use.
void os_read_route_messages(const uint8_t* bytes, size_t length, RouteNotice* notice);

class OsAddressWatch {
 public:
  OsAddressWatch() = default;
  ~OsAddressWatch();
  OsAddressWatch(const OsAddressWatch&) = delete;
  OsAddressWatch& operator=(const OsAddressWatch&) = delete;

  // Opens the socket and the stop signal: 0, or the system's error number
  // (nothing stays open then).
  int Open();
  void Close();

  enum Result { kTimeout, kNotice, kStopped, kFailed, kClockJumped };
  // Waits at most `timeout_ms` (-1: no limit) for messages, a jump of the
  // wall clock (kClockJumped: it was set, or the machine woke from sleep) or
  // the stop. On kNotice every waiting message has been read into `notice`.
  // Once stopped, every wait answers kStopped.
  Result Wait(int timeout_ms, RouteNotice* notice);
  // Any thread: ends the current wait and every later one.
  void Stop();
  // Whether waits hear of clock jumps; without (the system gave no timer for
  // it), a caller that must notice a wake from sleep has to wait in slices.
  bool HearsClockJumps() const { return jump_fd_ >= 0; }

 private:
  // Arms the jump timer again (a jump disarms it).
  void ArmJumpTimer();

  int route_fd_ = -1;
  int stop_fd_ = -1;
  int jump_fd_ = -1;
};
