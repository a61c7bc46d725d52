// The connection to one tracker over TCP or zRT, shared by every folder that
// announces to that tracker: framed bencoded messages, an empty one being a
// keep-alive. Answers and failures go to the sync thread as thread messages
// (sync/TrackerThreadMessages.h); nothing here touches folder state. The
// connections and their map belong to the network thread: other threads
// take the network lock (core lock first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "net/SyncSocket.h"

class TrackerTcpConn : public SyncMessageSocket {
 public:
  // Seconds without a write after which a connected tracker connection
  // sends a keep-alive.
  static constexpr int64_t kKeepAliveSeconds = 21;

  // The shared connection to `tracker` over zRT or TCP, made and connected
  // when there is none; what is sent before it is up waits in it.
  static TrackerTcpConn* Get(const SockAddr& tracker, bool zrt);
  // The connection when there is one, else null.
  static TrackerTcpConn* Find(const SockAddr& tracker, bool zrt);
  // Some tracker connection is connected.
  static bool AnyConnected();
  // Every connection that wrote nothing for kKeepAliveSeconds sends an empty
  // message.
  static void SendKeepAlives();
  // Takes every connection out of the map and closes it.
  static void CloseAll();
  // Takes this connection out of the map and closes it; its end is not
  // reported as a failure.
  void Drop();

  bool zrt() const { return zrt_; }
  const SockAddr& tracker() const { return tracker_; }
  bool connected() const { return state() == kTcpConnected; }

  void OnMessage(const uint8_t* body, size_t len) override;
  void OnError() override;

 private:
  TrackerTcpConn(const SockAddr& tracker, bool zrt);
  ~TrackerTcpConn() override;
  void Unmap();

  SockAddr tracker_;
  bool zrt_;
  bool mapped_ = true;
};
