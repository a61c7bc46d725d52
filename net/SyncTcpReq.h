// A request channel between two devices, and the interface of its user. So
// far only what the sync thread needs to deliver received messages and
// connection events: the user's callback, the peer address for log lines and
// the count of delivered events.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "net/TcpSocket.h"

class BencEntity;
class SyncTcpReq;

// Called on the sync thread with the core lock held.
class SyncTcpReqCallback {
 public:
  virtual ~SyncTcpReqCallback() = default;
  // One received message, a dictionary.
  virtual void OnRequest(SyncTcpReq* request, BencEntity& message) = 0;
  // The outgoing connection is ready for messages.
  virtual void OnConnected(SyncTcpReq*) {}
  // The encryption layer reported an error code.
  virtual void OnError(SyncTcpReq*, int32_t) {}
};

class SyncTcpReq : public TcpSocket {
 public:
  SyncTcpReq() = default;

  // The user's callback while the user lives and the request still has one
  // (read under the network lock; null otherwise).
  std::shared_ptr<SyncTcpReqCallback> LockCallback() const;
  // Sets or clears the user (takes the network lock).
  void SetCallback(std::weak_ptr<SyncTcpReqCallback> callback);
  // The user gives the request up: nothing is delivered afterwards.
  void Cancel() { SetCallback({}); }

  SockAddr GetRemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(const SockAddr& addr) { remote_addr_ = addr; }
  // The user the carrying connection authenticated for a managed folder
  // (the remote certificate's subject name); empty otherwise.
  const Vector<uint8_t>& GetRemoteUserId() const { return remote_user_id_; }
  void SetRemoteUserId(const Vector<uint8_t>& id) { remote_user_id_ = id; }

  // Events handed to the user so far; counted under the network lock.
  int32_t DeliveredCount() const { return delivered_count_; }
  void CountDelivered();

 private:
  std::weak_ptr<SyncTcpReqCallback> callback_;
  SockAddr remote_addr_;
  Vector<uint8_t> remote_user_id_;
  int32_t delivered_count_ = 0;
};
