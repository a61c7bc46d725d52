// The wake-up socket (see KickSocket.h).
#include "net/KickSocket.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/Mutex.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "platform/SocketOps.h"

namespace {

// Allocated once and never deleted, so kick() from any thread still finds it during static
// destruction. It is recursive because process_pending deletes a failed socket while holding it,
// and the destructor takes it again.
RecursiveMutex& kick_mutex() {
  static RecursiveMutex* m = new RecursiveMutex;
  return *m;
}

// The one wake-up socket, read and replaced only under kick_mutex(). It is null until
// process_pending makes one, and again after its destructor runs.
KickSocketObj* g_kick = nullptr;
int64_t g_kicks = 0;  // guarded by kick_mutex()

}  // namespace

// The read end becomes the polled descriptor and the write end is kept for kick(). If the pair
// cannot be made, both stay -1, so ok() is false and process_pending deletes the object.
KickSocketObj::KickSocketObj() {
  qv_assert(network_lock_held());
  int fds[2] = {-1, -1};
  if (int err = os_socketpair(fds)) {
    log_error("KickSocketObj constructor - error allocating socketpair: %d", err);
    assert_failed(__FILE__, __LINE__);
    return;
  }
  network_count_descriptor(1);
  set_descriptor(fds[0]);
  write_fd_ = fds[1];
  set_flags(kSockActive);
  set_interest(true, false);
}

// Clearing g_kick under the mutex means a later kick() writes nothing instead of using a closed
// descriptor.
KickSocketObj::~KickSocketObj() {
  ScopedLock<RecursiveMutex> lock(kick_mutex());
  qv_assert(g_kick == this);
  if (g_kick == this) g_kick = nullptr;
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

// Only marks the socket; the bytes are drained in process().
void KickSocketObj::on_event(uint32_t events) {
  if (events & (kEvRead | kEvEof)) add_flags(kSockReadable | kSockDirty);
}

// Only records the code; the next process() deletes the object, and because the destructor clears
// g_kick, the next process_pending builds a fresh pair.
void KickSocketObj::on_error(int32_t code, bool, const char*) {
  qv_assert(code != 0);
  error_ = code;
  mark_dirty();
}

// Returns true after `delete this`, so the caller must not use the object afterwards.
bool KickSocketObj::process() {
  if (error_) {
    delete this;
    return true;
  }
  loop();
  clear_flags(kSockReadable | kSockDirty);
  set_interest(true, false);
  return false;
}

// Reads 8192 bytes at a time until recv stops giving bytes. End of stream, EAGAIN and EINTR end
// the loop quietly; any other error goes to on_error.
bool KickSocketObj::loop() {
  bool any = false;
  char buf[8192];
  for (;;) {
    int64_t n = os_recv(fd(), buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && -n != EAGAIN && -n != EINTR)
      on_error(static_cast<int32_t>(-n), true, "KickSocketObj::loop() Error during read operation");
    break;
  }
  return any;
}

// Sending under the mutex keeps the destructor from closing the write end mid-send. The count
// grows even when no socket exists.
void KickSocket::kick() {
  ScopedLock<RecursiveMutex> lock(kick_mutex());
  if (g_kick && g_kick->write_fd() >= 0) {
    int64_t n = os_send(g_kick->write_fd(), "X", 1);
    // A full pipe already holds a wake-up.
    if (n != 1 && n != -EAGAIN) assert_failed(__FILE__, __LINE__);
  }
  g_kicks++;
}

// Only the creation happens under the mutex; the draining runs on the network thread without it.
bool KickSocket::process_pending() {
  qv_assert(network_lock_held());
  KickSocketObj* k;
  {
    ScopedLock<RecursiveMutex> lock(kick_mutex());
    if (!g_kick) {
      g_kick = new KickSocketObj;
      if (!g_kick->ok()) {
        delete g_kick;
        return false;
      }
    }
    k = g_kick;
  }
  bool any = k->loop();
  k->clear_flags(kSockReadable);
  k->set_interest(true, false);
  return any;
}

int64_t KickSocket::kick_count() {
  ScopedLock<RecursiveMutex> lock(kick_mutex());
  return g_kicks;
}

// Deleting null does nothing; the destructor itself resets g_kick.
void KickSocket::destroy() {
  KickSocketObj* k;
  {
    ScopedLock<RecursiveMutex> lock(kick_mutex());
    k = g_kick;
  }
  delete k;
}
