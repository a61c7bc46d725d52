// The thread messages that hold a socket of the network layer until they have
// run or have been dropped: a request channel's received message or event for
// its user, and a web-interface or developer API request on its HTTP
// connection. Each hold is released under the network lock and followed by a
// wake-up of the network thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SyncThreadMessage.h"
#include "foundation/bencoding.h"
#include "net/TcpSocket.h"

class SyncTcpReq;
class SyncTcpReqCallback;

// A received message or an event of a request channel, for its user. The
// request carries a hold until the message has run or has been dropped.
class SyncConnThreadMessage : public SyncThreadMessage {
 public:
  // A received message body (copied).
  SyncConnThreadMessage(SyncTcpReq* request, const void* body, size_t length);
  // An event: `code` 0 means connected, anything else an error code.
  SyncConnThreadMessage(SyncTcpReq* request, int32_t code);

  // A body is parsed as bencode: an empty body gives an empty dictionary, a
  // dictionary goes to OnRequest, and anything else (a list, a bad encoding)
  // is dropped with a log line naming the peer.
  void Execute() override;

 private:
  void DeliverBody(SyncTcpReqCallback& callback);

  TcpSocketHold hold_;
  SyncTcpReq* request_;
  int32_t code_ = 0;
  bool connected_ = false;
  bool has_body_ = false;
  BencInplaceBuffer body_;
};

// A request of the web interface on its HTTP connection (held).
class SyncProcessWebuiActionMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessWebuiActionMessage(TcpSocket* connection);
  void Execute() override;

 private:
  TcpSocketHold hold_;
};

// A request of the developer API on its HTTP connection (held).
class SyncProcessApiActionMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessApiActionMessage(TcpSocket* connection);
  // Dropped unexecuted: the web interface's pending events are still flushed.
  ~SyncProcessApiActionMessage() override;
  void Execute() override;

 private:
  TcpSocketHold hold_;
};

