// Delivery of a request channel's messages and events (see
// SyncConnThreadMessage.h).
#include "sync/SyncConnThreadMessage.h"

#include "foundation/qvlog.h"
#include "net/network.h"
#include "sync/RequestMessage.h"
#include "sync/SyncTcpReq.h"

SyncConnThreadMessage::SyncConnThreadMessage(SyncTcpReq* request, const void* body, size_t length)
    : hold_(request),
      waiting_(body && length ? request : nullptr, body ? length : 0),
      request_(request),
      has_body_(true),
      body_(body, body ? length : 0) {}

SyncConnThreadMessage::SyncConnThreadMessage(SyncTcpReq* request, int32_t code)
    : hold_(request), request_(request), code_(code), connected_(code == 0) {}

void SyncConnThreadMessage::Execute() {
  if (!request_) return;
  // With no callback left nothing is delivered, but the delivery is still counted and the hold
  // released.
  if (std::shared_ptr<SyncTcpReqCallback> callback = request_->LockCallback()) {
    // An error comes before connected, which comes before a body; each message carries only one of
    // these.
    if (code_ != 0)
      callback->OnError(request_, code_);
    else if (connected_)
      callback->OnConnected(request_);
    else if (has_body_)
      DeliverBody(*callback);
  }
  // The bookkeeping runs under the network lock. The hold is released last, so request_ stays
  // valid through the calls before it.
  NetworkLock lock;
  request_->CountDelivered();
  waiting_.End();
  hold_.release_locked();
}

void SyncConnThreadMessage::DeliverBody(SyncTcpReqCallback& callback) {
  BencEntity message;
  if (!ParseRequestBody(body_, &message)) {
    // Peers are not trusted: users expect a dictionary, and a value of any
    // other kind never reaches them.
    SockAddr peer = request_->GetRemoteAddr();
    log_info(0x1, "SyncReq[%p]: dropped a message from %A that is not a dictionary (%d bytes)", request_, peer,
             static_cast<int>(body_.size()));
    return;
  }
  callback.OnRequest(request_, message);
}
