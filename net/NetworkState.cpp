// The network-state object and the rebuild on a change of network (see
// NetworkState.h).
#include "net/NetworkState.h"

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/templates.h"
#include "net/UpnpMapper.h"
#include "net/network.h"
#include "runtime/CoreLock.h"

const char* network_kind_name(int32_t kind) {
  switch (kind) {
    case kNetworkNone: return "NO_NETWORK";
    case kNetworkMobile: return "MOBILE_NETWORK";
    case kNetworkWifi: return "WIFI_NETWORK";
    case kNetworkWired: return "WIRED_NETWORK";
    default: return "UNKNOWN";
  }
}

NetworkState* NetworkState::GetInstance() {
  static NetworkState* instance = new NetworkState;
  return instance;
}

void NetworkState::SetHooks(const NetworkChangeHooks& hooks) {
  std::lock_guard<std::mutex> guard(mutex_);
  hooks_ = hooks;
}

NetworkChangeHooks NetworkState::hooks() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hooks_;
}

void NetworkState::EndRebuilds() {
  std::unique_lock<std::mutex> guard(mutex_);
  ended_ = true;
  hooks_ = NetworkChangeHooks();
  if (!CoreLock::IsOwnedByCurrentThread()) idle_.wait(guard, [this] { return !rebuilding_; });
}

void NetworkState::SetNetworkType(NetworkKind kind) {
  // The rebuild takes the network lock, then the core lock: entered with the
  // network lock held it would take them in the wrong order.
  qv_assert(!network_lock_held());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ended_) {
      SetKind(kind);
      return;
    }
    if (rebuilding_) {
      pending_ = true;
      pending_kind_ = kind;
      return;
    }
    rebuilding_ = true;
  }
  for (;;) {
    Rebuild(kind);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pending_ || ended_) {
      rebuilding_ = false;
      pending_ = false;
      idle_.notify_all();
      return;
    }
    pending_ = false;
    kind = pending_kind_;
  }
}

void NetworkState::Rebuild(NetworkKind kind) {
  const uint64_t start = get_microseconds64();
  NetworkKind old = GetKind();
  log_info(1, "Change network from %s to %s", network_kind_name(old), network_kind_name(kind));
  SetKind(kind);
  NetworkChangeHooks h = hooks();
  bool connected = kind != kNetworkNone;
  {
    NetworkLock lock;
    UpnpMapper::Instance()->CloseAll();
    if (connected) {
      // Every connection may be dead and every address wrong: fail them all
      // and make the poller anew.
      if (network_is_initialized()) network_reset();
      if (h.reopen_multicast) h.reopen_multicast(kind > kNetworkMobile);
    }
  }
  if (connected && h.apply_settings) h.apply_settings();
  if (h.core_step) h.core_step(h.core_context, kind);
  rebuilds_++;
  log_info(1, "Network rebuilt for %s in %d us", network_kind_name(kind),
           static_cast<int64_t>(get_microseconds64() - start));
}
