// The poller, the event batch and the socket table (see kevhandler.h).
#include "net/kevhandler.h"

#include <cerrno>
#include <vector>

#include "foundation/qvlog.h"
#include "foundation/templates.h"
#include "net/network.h"
#include "platform/Poller.h"

namespace {

Poller g_poller;
PollEvent g_batch[kEventBatchSize];
int g_batch_count = 0;
int g_batch_index = -1;  // the event being serviced

// Grown 512 entries at a time. It lives as long as the process: sockets
// still in it at the end go with the process.
std::vector<Socket*>& g_table = *new std::vector<Socket*>;

// What one event means for its socket; see the loop's dispatch rules.
void service(Socket* s, const PollEvent& ev) {
  if (s->fd() < 0) return;
  uint32_t bits = ev.filter == kPollRead ? kEvRead : kEvWrite;
  if (ev.filter == kPollWrite && ev.eof) bits |= kEvEof;
  int error = ev.error;
  if (s->connect_pending()) {
    bits |= kEvConnect;
    s->set_connect_pending(false);
  }
  if (ev.eof) {
    if (error || ev.pending == 0)
      bits |= kEvEof;
    else
      bits |= kEvRead;
  }
  if (ev.eof && error) {
    if (s->has_flag(kSockZrt | kSockZrt2)) {
      s->on_error(error, true, nullptr);
      return;
    }
    bits |= kEvRead;  // the read reveals the error
  }
  if (!error || !(bits & kEvConnect)) {
    s->on_event(bits);
    return;
  }
  s->on_connect_failed(error);
}

}  // namespace

int kev_open() {
  g_batch_count = 0;
  g_batch_index = -1;
  return g_poller.open();
}

void kev_close() {
  g_poller.close();
  g_batch_count = 0;
  g_batch_index = -1;
}

bool kev_is_open() { return g_poller.is_open(); }

void kev_install(SocketRegistration& reg) {
  if (reg.fd < 0) return;
  // Level-triggered and kept: every socket takes what made it ready before
  // the next wait, or drops the interest (a readable socket stops wanting
  // reads, a writable one writes), so a fired registration need not be
  // taken out and put back for every event.
  int err = g_poller.add(reg.fd, reg.filter, reg.socket, false);
  if (err) {
    log_error("Can't register socket %d for %s events - %d", reg.fd, reg.filter == kPollRead ? "read" : "write", err);
    reg.installed = false;
    return;
  }
  reg.installed = true;
  reg.suspended = false;
}

void kev_remove(SocketRegistration& reg) {
  if (reg.fd >= 0 && reg.installed) g_poller.remove(reg.fd, reg.filter);
  reg.installed = false;
}

void kev_forget(int fd) { g_poller.forget(fd); }

void kev_forget_socket_events(Socket* socket) {
  for (int i = g_batch_index + 1; i < g_batch_count; i++)
    if (g_batch[i].udata == socket) g_batch[i].udata = nullptr;
}

int network_wait(int ms) {
  int n = g_poller.wait_system(kEventBatchSize, ms);
  // Other threads install and drop registrations under the network lock
  // while the loop waits (a connect, a socket's end), and drop a destroyed
  // socket from the batch: the records become the batch under it too.
  NetworkLock lock;
  g_batch_count = 0;
  g_batch_index = -1;
  if (n < 0) return (-n == EAGAIN || -n == EINTR) ? 0 : -1;
  g_batch_count = g_poller.collect(g_batch, kEventBatchSize);
  return g_batch_count;
}

void network_dispatch_batch() {
  qv_assert(network_lock_held());
  for (int i = 0; i < g_batch_count; i++) {
    PollEvent& ev = g_batch[i];
    if (ev.fd == -1 || !ev.udata) continue;
    Socket* s = static_cast<Socket*>(ev.udata);
    if (s->table_index() == -1) continue;
    if (ev.eof) {
      for (int j = i + 1; j < g_batch_count; j++) {
        if (g_batch[j].udata != s) continue;
        g_batch[j].eof = true;
        if (!g_batch[j].error) g_batch[j].error = ev.error;
        if (g_batch[j].pending < 0) g_batch[j].pending = ev.pending;
        ev.eof = false;
        for (SocketRegistration& r : s->reg_) {
          if (r.installed) kev_remove(r);
          r.suspended = true;
        }
        break;
      }
    }
    g_batch_index = i;
    size_t index = static_cast<size_t>(s->table_index());
    if (index >= g_table.size() || g_table[index] != s) {
      assert_failed(__FILE__, __LINE__);
      continue;
    }
    service(s, ev);
  }
  g_batch_index = -1;
  g_batch_count = 0;
}

size_t socket_table_size() { return g_table.size(); }

Socket* socket_table_at(size_t index) { return index < g_table.size() ? g_table[index] : nullptr; }

void socket_table_add(Socket* socket) {
  if (g_table.size() == g_table.capacity()) g_table.reserve(g_table.size() + 512);
  socket->table_index_ = static_cast<int64_t>(g_table.size());
  g_table.push_back(socket);
}

void socket_table_remove(Socket* socket) {
  int64_t i = socket->table_index_;
  if (i < 0) return;
  size_t index = static_cast<size_t>(i);
  if (index >= g_table.size() || g_table[index] != socket) {
    assert_failed(__FILE__, __LINE__);
    socket->table_index_ = -1;
    return;
  }
  Socket* last = g_table.back();
  g_table[index] = last;
  last->table_index_ = i;
  g_table.pop_back();
  socket->table_index_ = -1;
}

void socket_table_clear() {
  for (Socket* s : g_table) s->table_index_ = -1;
  g_table.clear();
}
