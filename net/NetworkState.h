// The kind of network the device is on, as reachability watching reports
// it. Local discovery joins its multicast group only on Wi-Fi or wired
// networks.
#pragma once

#include <cstdint>

enum NetworkKind : int32_t {
  kNetworkNone = 0,
  kNetworkMobile = 1,
  kNetworkWifi = 2,
  kNetworkWired = 3,
};

class NetworkState {
 public:
  static NetworkState* GetInstance();
  NetworkKind GetKind() const { return kind_; }
  void SetKind(NetworkKind kind) { kind_ = kind; }
  bool IsReachable() const { return kind_ != kNetworkNone; }

 private:
  // Until reachability is watched the network counts as present and wired.
  NetworkKind kind_ = kNetworkWired;
};
