// A request channel's received message or event on its way to the channel's
// user on the sync thread. The message holds the request (a socket hold)
// until it has run or has been dropped, so the network thread cannot free a
// request that a message still names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bencoding.h"
#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/SyncTcpReq.h"

class SyncConnThreadMessage : public SyncThreadMessage {
 public:
  // A received message body (copied); an empty body is the end of the
  // stream. A body counts as waiting on the request until it has run or is
  // dropped (back-pressure).
  SyncConnThreadMessage(SyncTcpReq* request, const void* body, size_t length);
  // An event: `code` 0 means connected, anything else an error code.
  SyncConnThreadMessage(SyncTcpReq* request, int32_t code);

  // Delivers to the request's user while it still has one: a dictionary or,
  // for an empty body, an empty value (type none) through OnRequest; a body
  // that is not a dictionary is dropped with a log line naming the peer.
  // Then counts the delivery and gives the hold back.
  void Execute() override;

 private:
  void DeliverBody(SyncTcpReqCallback& callback);

  TcpSocketHold hold_;
  SyncTcpReqWaiting waiting_;
  SyncTcpReq* request_;
  int32_t code_ = 0;
  bool connected_ = false;
  bool has_body_ = false;
  BencInplaceBuffer body_;
};
