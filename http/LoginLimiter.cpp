// Failed log-ins per client (see LoginLimiter.h).
#include "http/LoginLimiter.h"

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "net/NetworkThread.h"

namespace {

// Bytes of an IPv6 address that name its /64 network.
constexpr size_t kNetworkBytes = 8;

}  // namespace

LoginLimiter& LoginLimiter::Instance() {
  static LoginLimiter limiter;
  return limiter;
}

std::string LoginLimiter::KeyOf(const SockAddr& address) {
  uint8_t bytes[SockAddr::kCompactMax];
  // Both forms of an IPv4 address are one client.
  SockAddr a = address.is_v4() ? address.to_v4() : address;
  size_t n = a.to_compact(bytes, false);
  // An IPv6 host commonly holds its whole /64; ::1 is the owner's own.
  if (!a.is_v4() && !a.is_loopback()) n = kNetworkBytes;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

void LoginLimiter::LogFolded(const Window& window) {
  // The first failure had its own line.
  if (window.failures > 1)
    log_write("HTTP: IP %a: Bad username/password %d more times within a minute", window.address, window.failures - 1);
}

void LoginLimiter::Clear() {
  table_.clear();
  owner_windows_ = 0;
  full_until_ms_ = 0;
  refusals_ = Window();
}

bool LoginLimiter::Allowed(const SockAddr& address) {
  uint64_t now = get_milliseconds();
  auto it = table_.find(KeyOf(address));
  if (it != table_.end()) {
    if (now - it->second.start_ms < kWindowMs) {
      if (it->second.failures < kMaxFailures) return true;
      it->second.failures++;
      return false;
    }
    Erase(it);
  }
  // A guess with nowhere to be counted is not checked.
  if (HasRoom(address, now)) return true;
  RefuseUnchecked(address, now);
  return false;
}

void LoginLimiter::RecordFailure(const SockAddr& address) {
  uint64_t now = get_milliseconds();
  std::string key = KeyOf(address);
  auto it = table_.find(key);
  if (it != table_.end()) {
    if (now - it->second.start_ms < kWindowMs) {
      it->second.failures++;
      return;
    }
    Erase(it);
  }
  // Allowed() made sure of room; a failure reported without asking it is
  // still counted, with the table's refusals when there is none.
  if (!HasRoom(address, now)) {
    RefuseUnchecked(address, now);
    return;
  }
  table_[key] = Window{now, 1, address};
  if (address.is_loopback()) owner_windows_++;
  log_write("HTTP: IP %a: Bad username/password", address);
  StartTicking();
}

LoginLimiter::Table::iterator LoginLimiter::Erase(Table::iterator it) {
  LogFolded(it->second);
  if (it->second.address.is_loopback()) owner_windows_--;
  return table_.erase(it);
}

bool LoginLimiter::HasRoom(const SockAddr& address, uint64_t now) {
  if (address.is_loopback()) return true;
  if (table_.size() - owner_windows_ < kMaxAddresses) return true;
  if (now < full_until_ms_) return false;
  Flush();
  if (table_.size() - owner_windows_ < kMaxAddresses) return true;
  // Every window is in its minute: none gives way before it ends.
  full_until_ms_ = UINT64_MAX;
  for (const auto& entry : table_)
    if (entry.second.start_ms + kWindowMs < full_until_ms_) full_until_ms_ = entry.second.start_ms + kWindowMs;
  return false;
}

void LoginLimiter::RefuseUnchecked(const SockAddr& address, uint64_t now) {
  FlushRefusals(now);
  if (refusals_.failures++ > 0) return;
  refusals_.start_ms = now;
  log_write("HTTP: IP %a: log-in refused unchecked: the limit on failed log-ins holds %d addresses in their minute",
            address, static_cast<int>(kMaxAddresses));
  StartTicking();
}

void LoginLimiter::FlushRefusals(uint64_t now) {
  if (refusals_.failures == 0 || now - refusals_.start_ms < kWindowMs) return;
  if (refusals_.failures > 1)
    log_write("HTTP: %d more log-ins refused unchecked within a minute (the limit on failed log-ins was full)",
              refusals_.failures - 1);
  refusals_ = Window();
}

void LoginLimiter::StartTicking() {
  if (ticking_) return;
  ticking_ = true;
  network_add_tick_callback(FlushTick, this);
}

void LoginLimiter::Flush() {
  uint64_t now = get_milliseconds();
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.start_ms < kWindowMs) {
      ++it;
      continue;
    }
    it = Erase(it);
  }
  FlushRefusals(now);
}

void LoginLimiter::FlushTick(void* limiter) { static_cast<LoginLimiter*>(limiter)->Flush(); }
