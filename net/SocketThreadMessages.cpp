// Construction and execution of the thread messages that hold a socket.
#include "net/SocketThreadMessages.h"

#include "core/CoreThreadMessages.h"
#include "foundation/qvlog.h"
#include "net/SyncTcpReq.h"
#include "net/network.h"

// ---------------------------------------------------------------------------
// SyncConnThreadMessage

SyncConnThreadMessage::SyncConnThreadMessage(SyncTcpReq* request, const void* body, size_t length)
    : hold_(request), request_(request), has_body_(true), body_(body, body ? length : 0) {}

SyncConnThreadMessage::SyncConnThreadMessage(SyncTcpReq* request, int32_t code)
    : hold_(request), request_(request), code_(code), connected_(code == 0) {}

void SyncConnThreadMessage::Execute() {
  if (!request_) return;
  if (std::shared_ptr<SyncTcpReqCallback> callback = request_->LockCallback()) {
    if (code_ != 0)
      callback->OnError(request_, code_);
    else if (connected_)
      callback->OnConnected(request_);
    else if (has_body_)
      DeliverBody(*callback);
  }
  NetworkLock lock;
  request_->CountDelivered();
  hold_.release_locked();
}

void SyncConnThreadMessage::DeliverBody(SyncTcpReqCallback& callback) {
  BencEntity message;
  if (body_.size() == 0) {
    message.init_dict();
  } else {
    message.parse_inplace(body_);
    if (!message.is_dict()) {
      // Peers are not trusted: users expect a dictionary, and a value of any
      // other kind never reaches them.
      SockAddr peer = request_->GetRemoteAddr();
      log_info(0, "SyncReq[%p]: dropped a message from %A that is not a dictionary (%d bytes)",
               request_, peer, static_cast<int>(body_.size()));
      return;
    }
  }
  callback.OnRequest(request_, message);
}

// ---------------------------------------------------------------------------
// Web interface and developer API

SyncProcessWebuiActionMessage::SyncProcessWebuiActionMessage(TcpSocket* connection)
    : hold_(connection) {}

void SyncProcessWebuiActionMessage::Execute() {
  NetworkLock lock;
  const SyncMessageTargets& t = sync_message_targets();
  if (t.process_http_action) t.process_http_action(hold_.get());
  if (t.flush_webcache_events) t.flush_webcache_events();
  hold_.release_locked();
}

SyncProcessApiActionMessage::SyncProcessApiActionMessage(TcpSocket* connection)
    : hold_(connection) {}

SyncProcessApiActionMessage::~SyncProcessApiActionMessage() {
  if (!hold_.get()) return;  // executed
  NetworkLock lock;
  if (auto flush = sync_message_targets().flush_webcache_events) flush();
  hold_.release_locked();
}

void SyncProcessApiActionMessage::Execute() {
  NetworkLock lock;
  if (auto target = sync_message_targets().process_api_request) target(hold_.get());
  hold_.release_locked();
}

