// Construction and execution of the thread messages that hold a socket.
#include "net/SocketThreadMessages.h"

#include "net/network.h"
#include "runtime/CoreThreadMessages.h"

// ---------------------------------------------------------------------------
// Web interface and developer API

SyncProcessWebuiActionMessage::SyncProcessWebuiActionMessage(TcpSocket* connection)
    : hold_(connection) {}

// Runs the web-interface action and then flushes pending web cache events, both under the network
// lock; either target may be unset and is then skipped. The hold is released last, so the
// connection stays held while both targets run.
void SyncProcessWebuiActionMessage::Execute() {
  NetworkLock lock;
  const SyncMessageTargets& t = sync_message_targets();
  if (t.process_http_action) t.process_http_action(hold_.get());
  if (t.flush_webcache_events) t.flush_webcache_events();
  hold_.release_locked();
}

SyncProcessApiActionMessage::SyncProcessApiActionMessage(TcpSocket* connection)
    : hold_(connection) {}

// Execute releases the hold, so a null hold here means the message already ran; only a message
// dropped unexecuted flushes and releases here.
SyncProcessApiActionMessage::~SyncProcessApiActionMessage() {
  if (!hold_.get()) return;  // executed
  NetworkLock lock;
  if (auto flush = sync_message_targets().flush_webcache_events) flush();
  hold_.release_locked();
}

// Unlike the web-interface message, executing this one does not flush web cache events.
void SyncProcessApiActionMessage::Execute() {
  NetworkLock lock;
  if (auto target = sync_message_targets().process_api_request) target(hold_.get());
  hold_.release_locked();
}

