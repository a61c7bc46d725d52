// Failed log-ins per address (see LoginLimiter.h).
#include "http/LoginLimiter.h"

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "net/NetworkThread.h"

LoginLimiter& LoginLimiter::Instance() {
  static LoginLimiter limiter;
  return limiter;
}

std::string LoginLimiter::KeyOf(const SockAddr& address) {
  uint8_t bytes[SockAddr::kCompactMax];
  // Both forms of an IPv4 address are one client.
  SockAddr a = address.is_v4() ? address.to_v4() : address;
  size_t n = a.to_compact(bytes, false);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

void LoginLimiter::LogFolded(const Window& window) {
  // The first failure had its own line.
  if (window.failures > 1)
    log_write("HTTP: IP %a: Bad username/password %d more times within a minute", window.address, window.failures - 1);
}

bool LoginLimiter::Allowed(const SockAddr& address) {
  auto it = table_.find(KeyOf(address));
  if (it == table_.end()) return true;
  if (get_milliseconds() - it->second.start_ms >= kWindowMs) {
    LogFolded(it->second);
    table_.erase(it);
    return true;
  }
  if (it->second.failures < kMaxFailures) return true;
  it->second.failures++;
  return false;
}

void LoginLimiter::RecordFailure(const SockAddr& address) {
  uint64_t now = get_milliseconds();
  std::string key = KeyOf(address);
  auto it = table_.find(key);
  if (it != table_.end() && now - it->second.start_ms < kWindowMs) {
    it->second.failures++;
    return;
  }
  if (it != table_.end()) {
    LogFolded(it->second);
    table_.erase(it);
  }
  if (table_.size() >= kMaxAddresses) MakeRoom(now);
  table_[key] = Window{now, 1, address};
  log_write("HTTP: IP %a: Bad username/password", address);
  if (!ticking_) {
    ticking_ = true;
    network_add_tick_callback(FlushTick, this);
  }
}

void LoginLimiter::Flush() {
  uint64_t now = get_milliseconds();
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.start_ms < kWindowMs) {
      ++it;
      continue;
    }
    LogFolded(it->second);
    it = table_.erase(it);
  }
}

void LoginLimiter::FlushTick(void* limiter) { static_cast<LoginLimiter*>(limiter)->Flush(); }

void LoginLimiter::MakeRoom(uint64_t now) {
  auto oldest = table_.end();
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.start_ms >= kWindowMs) {
      LogFolded(it->second);
      it = table_.erase(it);
      continue;
    }
    if (oldest == table_.end() || it->second.start_ms < oldest->second.start_ms) oldest = it;
    ++it;
  }
  if (table_.size() >= kMaxAddresses && oldest != table_.end()) {
    LogFolded(oldest->second);
    table_.erase(oldest);
  }
}
