// Watches whether the network can be reached and reports changes of the local
// addresses to the core, once the core state is loaded. Not there yet: no
// address watch runs in this build. `Start` answers false and `running` stays
// false, so that nothing takes this for a working watcher; the address watch
// (a netlink route socket) comes with the network layer.
#pragma once

class NetworkReachability {
 public:
  NetworkReachability() = default;
  ~NetworkReachability() { Stop(); }
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  // Starts the watch: true when it runs. Always false for now.
  bool Start() { return false; }
  void Stop() {}
  bool running() const { return false; }
};
