// The kind of network the device is on, and the rebuild of the device's
// network presence on every change of it: sockets fail and the poller is made
// anew, multicast sockets reopen, listening ports and port mappings are
// applied again, and the core stops and restarts its folders. The steps that
// belong to layers above this one come through hooks the core registers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum NetworkKind : int32_t {
  kNetworkNone = 0,
  kNetworkMobile = 1,
  kNetworkWifi = 2,
  kNetworkWired = 3,
};

// "NO_NETWORK" … "WIRED_NETWORK"; "UNKNOWN" outside 0 to 3.
const char* network_kind_name(int32_t kind);

// The parts of a rebuild above the network layer. Null members do nothing.
struct NetworkChangeHooks {
  // Network lock held, after the sockets were failed: the multicast sockets
  // close, and reopen when `open` (Wi-Fi or wired).
  void (*reopen_multicast)(bool open) = nullptr;
  // No lock held: binds the listening ports again and restarts port mapping.
  void (*apply_settings)() = nullptr;
  // No lock held: the core's step (folders, discovery, trackers, warnings);
  // it takes the core lock, then the network lock.
  void (*core_step)(void* context, NetworkKind kind) = nullptr;
  void* core_context = nullptr;
};

class NetworkState {
 public:
  static NetworkState* GetInstance();

  // Read without a lock from any thread.
  NetworkKind GetKind() const { return kind_.load(std::memory_order_relaxed); }
  bool IsReachable() const { return GetKind() != kNetworkNone; }
  bool IsWifiOrWired() const { return GetKind() > kNetworkMobile; }
  bool IsMobile() const { return GetKind() == kNetworkMobile; }
  // Only stores the kind: its first value, and tests that need one.
  void SetKind(NetworkKind kind) { kind_.store(kind, std::memory_order_relaxed); }

  // Records the kind and rebuilds in full, even when it did not change.
  // Never called with the network lock held. A call that comes while
  // another thread rebuilds leaves its kind for that thread, which applies
  // it once its own rebuild is over (the latest kind wins) and returns at
  // once: a caller holding the core lock never waits for a rebuild that
  // needs it.
  void SetNetworkType(NetworkKind kind);

  // The process shuts down: later changes are only stored, never applied,
  // and a rebuild under way is waited for (unless the caller holds the core
  // lock, which that rebuild may need).
  void EndRebuilds();

  void SetHooks(const NetworkChangeHooks& hooks);
  NetworkChangeHooks hooks() const;
  // Completed rebuilds since the process began.
  uint64_t rebuild_count() const { return rebuilds_.load(); }

 private:
  void Rebuild(NetworkKind kind);

  std::atomic<NetworkKind> kind_{kNetworkWired};
  std::atomic<uint64_t> rebuilds_{0};
  mutable std::mutex mutex_;  // guards the fields below
  NetworkChangeHooks hooks_;
  std::condition_variable idle_;
  bool rebuilding_ = false;
  bool ended_ = false;
  bool pending_ = false;
  NetworkKind pending_kind_ = kNetworkWired;
};
