// Request channels over loopback in one process: the process's sync thread
// (started once, stopped at exit) on which users hear their requests, a
// user that records what it hears, and the peer port's listener making
// every accepted connection a request channel. The network loop turns on
// the test's own thread (tests/net/net_support.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "sync/SyncTcpReq.h"
#include "tests/net/net_support.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/PeerListenConnection.h"

namespace reqtest {

// Starts the process's sync thread on first use; it stops when the test
// program ends.
inline void start_sync_thread() { start_process_sync_thread(); }

// What a user heard, in order: "m=<value of m>" (or the JSON of a message
// without "m"), "end", "connected", "error <code>". It may answer each
// message through `on_message`, on the sync thread.
class User : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* request, BencEntity& message) override {
    std::function<void(SyncTcpReq*, BencEntity&)> answer;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (message.type() == BENC_NONE) {
        heard_.push_back("end");
        return;
      }
      last_request_ = request;
      size_t n = 0;
      const char* m = message.get_bytes("m", &n);
      if (m) {
        heard_.push_back("m=" + std::string(m, n));
      } else {
        char* json = message.to_json();
        heard_.push_back(json);
        free(json);
      }
      answer = on_message;
    }
    if (answer) answer(request, message);
  }
  void OnConnected(SyncTcpReq*) override { Add("connected"); }
  void OnError(SyncTcpReq*, int32_t code) override { Add("error " + std::to_string(code)); }

  void Add(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    heard_.push_back(text);
  }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> g(mutex_);
    return heard_;
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const std::string& h : heard_)
      if (h == text) n++;
    return n;
  }
  // The request the last message came on.
  SyncTcpReq* LastRequest() {
    std::lock_guard<std::mutex> g(mutex_);
    return last_request_;
  }

  // Set before the user hears anything.
  std::function<void(SyncTcpReq*, BencEntity&)> on_message;

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
  SyncTcpReq* last_request_ = nullptr;
};

inline BencEntity message(const char* m, const char* extra_key = nullptr, const std::string& extra = "") {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  if (extra_key) d.set_string(extra_key, extra.data(), static_cast<int64_t>(extra.size()));
  return d;
}

// The peer port on 127.0.0.1 (a port the system chooses), handing each
// accepted connection to a new request channel.
class PeerPort {
 public:
  PeerPort() {
    network_init();
    // Loopback is a local-network address: discovery takes requests from it
    // only with "net.allow_lan_connections" (on once the settings load).
    g_settings.net_allow_lan_connections = true;
    transport_register(kTransportTcp, SyncTcpReq::TcpTransport());
    NetworkLock lock;
    listener_ = new PeerListenConnection;
    ok_ = listener_->bind(SockAddr::from_ip4(0x7F000001, 0)) == 0;
  }
  ~PeerPort() {
    NetworkLock lock;
    delete listener_;
  }
  bool ok() const { return ok_; }
  SockAddr address() const {
    NetworkLock lock;
    return SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(listener_->get_port()));
  }

 private:
  PeerListenConnection* listener_ = nullptr;
  bool ok_ = false;
};

}  // namespace reqtest
