// The module's start-up and reset, the wake-up of the loop, the
// configuration record and the error texts.
#include "net/network.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/qvlog.h"
#include "net/DnsResolver.h"
#include "net/KickSocket.h"
#include "net/NetworkConfig.h"
#include "net/TcpSocket.h"
#include "net/UDPSocketManager.h"
#include "net/kevhandler.h"
#include "platform/Localize.h"
#include "platform/SocketOps.h"

namespace {

std::atomic<bool> g_initialized{false};
std::atomic<int32_t> g_wait_ms{25};
std::atomic<int64_t> g_last_wake_second{0};
std::atomic<uint64_t> g_thread_id{0};
std::atomic<bool> g_turn_requested{false};
// A wake-up byte is on its way and the loop has not drained it yet.
std::atomic<bool> g_kick_pending{false};

NetworkConfig& config_record() {
  static NetworkConfig* c = new NetworkConfig;
  return *c;
}

}  // namespace

void network_set_thread_id(uint64_t thread_id) { g_thread_id = thread_id; }

bool network_on_thread() { return g_thread_id.load() == current_thread_id(); }

int32_t network_wait_ms() { return g_wait_ms.load(); }

void network_set_wait_ms(int32_t ms) { g_wait_ms = ms; }

int64_t network_last_wake_second() { return g_last_wake_second.load(); }

void network_request_turn() { g_turn_requested.store(true, std::memory_order_relaxed); }

void network_wake_drained() { g_kick_pending.store(false); }

bool network_take_turn_request() { return g_turn_requested.exchange(false, std::memory_order_relaxed); }

void network_wake_loop(bool) {
  if (!g_initialized.load() || network_on_thread()) return;
  g_wait_ms = 25;
  g_last_wake_second = seconds_clock();
  if (g_kick_pending.exchange(true)) return;
  KickSocket::kick();
}

void network_set_config(const NetworkConfig& config) {
  NetworkLock lock;
  config_record() = config;
}

NetworkConfig network_get_config() {
  NetworkLock lock;
  return config_record();
}

const NetworkConfig& network_config() { return config_record(); }

bool network_is_initialized() { return g_initialized; }

bool network_init() {
  NetworkLock lock;
  if (g_initialized) return true;
  NetworkConfig& c = config_record();
  c.segment_size = 1460;
  c.min_send_allowance = 200;
  c.min_receive_allowance = 200;
  c.peak_floor = 500;
  seconds_clock_refresh();
  if (int err = os_block_sigpipe()) {
    errno = err;
    perror("pthread_sigmask(SIG_BLOCK, [SIGPIPE]) failed");
    exit(2);
  }
  if (int err = kev_open()) {
    errno = err;
    perror("kqueue creation failed, terminating");
    exit(2);
  }
  udp_make_managers();
  dns_start();
  g_initialized = true;
  return true;
}

void network_reset() {
  NetworkLock lock;
  // Walk by index: an error may make a socket leave the table.
  for (size_t i = 0; i < socket_table_size(); i++)
    if (Socket* s = socket_table_at(i)) s->on_error(kErrNetUnreach, false, nullptr);
  kev_close();
  if (int err = kev_open()) {
    errno = err;
    perror("kqueue creation failed, terminating");
    exit(2);
  }
  // The new poller knows nothing yet: every live socket registers again
  // what it waits for, or it would never fire again (listeners, the
  // wake-up socket).
  for (size_t i = 0; i < socket_table_size(); i++)
    if (Socket* s = socket_table_at(i)) s->reinstall_interest();
}

const char* get_error_text(int32_t code) {
  switch (code) {
    case kErrNameNotResolved: return LocalizeString("The host name could not be resolved");
    case kErrConnAborted: return LocalizeString("Connection aborted");
    case kErrTimedOut: return LocalizeString("Connection timed out");
    case kErrFileTooLarge: return LocalizeString("File is too large");
    case kErrNetworkOther: return LocalizeString("Network error");
    default: break;
  }
  thread_local char buf[256];
  const char* text = strerror_r(os_native_errno(code), buf, sizeof buf);
  return text ? text : "";
}
