// The wake-up socket of the network loop: a local socket pair whose read end
// the poller watches. Another thread writes one byte to wake the loop from
// its wait; the loop drains the read end each turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/Socket.h"

class KickSocketObj : public Socket {
 public:
  // With the network lock held; see KickSocket::process_pending.
  KickSocketObj();
  ~KickSocketObj() override;

  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead | kEvEof; }
  void on_error(int32_t code, bool from_system, const char* message) override;
  bool process() override;
  void on_timeout() override { on_error(60, false, nullptr); }

  // Reads the read end until it is empty; true when any byte was read.
  bool loop();
  int write_fd() const { return write_fd_; }
  bool ok() const { return fd() >= 0 && write_fd_ >= 0; }

 private:
  int write_fd_ = -1;
  int32_t error_ = 0;
};

namespace KickSocket {
// Writes one byte to the wake-up socket (nothing while none exists) and runs
// the hook. Takes only the socket's own mutex.
void kick();
// On the network thread: drains the wake-up socket, making it first when
// needed. True when it had bytes.
bool process_pending();
// The kicks made so far in the process.
int64_t kick_count();
// Destroys the wake-up socket (the module's shutdown).
void destroy();
}  // namespace KickSocket
