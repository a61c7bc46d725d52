// Watches whether the network can be reached and reports changes of the local
// addresses to the core. Started once the core state is loaded; the address
// watch itself joins the network layer.
#pragma once

#include <atomic>

class NetworkReachability {
 public:
  NetworkReachability() = default;
  ~NetworkReachability() { Stop(); }
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  void Start() { running_.store(true); }
  void Stop() { running_.store(false); }
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};
