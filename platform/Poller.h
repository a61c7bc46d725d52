// A kqueue-style readiness poller over epoll, for the network thread. Each
// descriptor has two registrations, read and write, each with its own user
// pointer; they fire separately (one event each), report end of file with or
// without unread bytes, and carry a pending socket error (a refused connect
// shows as a write event with end of file and the error). A one-shot
// registration is suspended after it fires until it is added again.
#pragma once

#include <cstdint>
#include <vector>

enum PollFilter : int { kPollRead = 0, kPollWrite = 1 };

struct PollEvent {
  int fd = -1;
  int filter = kPollRead;
  // The peer closed (read side), or the descriptor hung up.
  bool eof = false;
  // Pending socket error in the code's numbering (SocketOps.h); 0 for none.
  int error = 0;
  // Read events with end of file: bytes still unread (-1 when unknown).
  int64_t pending = -1;
  void* udata = nullptr;
};

class Poller {
 public:
  Poller() = default;
  ~Poller() { close(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Creates the system queue; 0 or an error. Registrations start empty.
  int open();
  // Closes the queue and forgets every registration.
  void close();
  bool is_open() const { return epfd_ >= 0; }

  // Installs (or re-arms) the registration of `fd` for the filter with its
  // user pointer; 0 or an error. A one-shot registration fires once and is
  // then suspended (not reported) until added again.
  int add(int fd, int filter, void* udata, bool oneshot);
  // Removes one registration; ENOENT when it was not installed.
  int remove(int fd, int filter);
  // Drops both registrations; call it before the descriptor is closed.
  void forget(int fd);
  bool is_installed(int fd, int filter) const;

  // Waits up to `timeout_ms` (-1: no limit) and fills at most `max` events
  // (max >= 2: one descriptor may give two). The count, 0 on EINTR, or minus
  // an error.
  int wait(PollEvent* out, int max, int timeout_ms);

  // The two halves of `wait`, for a poller whose registrations other threads
  // change while one thread waits: `wait_system` only waits for the system
  // records (at most max / 2) and reads no registration; `collect` makes them
  // events and must not run at the same time as add, remove or forget (the
  // caller holds the lock those run under). Only the waiting thread calls
  // either.
  int wait_system(int max, int timeout_ms);
  int collect(PollEvent* out, int max);

 private:
  struct Entry {
    void* udata[2] = {nullptr, nullptr};
    uint8_t installed = 0;  // bit per filter
    uint8_t oneshot = 0;    // bit per filter
    uint32_t mask = 0;      // what the system queue has for the descriptor
  };
  // Brings the system queue in line with the entry's installed bits (with
  // `force` also when they seem to agree).
  int sync(int fd, Entry& e, bool force);

  int epfd_ = -1;
  std::vector<Entry> entries_;  // by descriptor
  std::vector<uint8_t> raw_;    // the system's event records
  int raw_count_ = 0;           // records of the last wait not yet collected
};
