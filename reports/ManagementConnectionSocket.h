// The management client's connection: a framed message socket whose events
// reach the client on the sync thread, encrypted by TLS that accepts only
// the pinned server certificate (or, with the configuration's explicit
// override, any), with TCP keep-alive. Also the transport that opens,
// feeds and closes such connections on the network thread.
#pragma once

#include <memory>

#include "net/SyncSocket.h"

struct ManagementServerSettings;

class ManagementConnectionSocket : public ObservableSocket {
 public:
  ManagementConnectionSocket(EventsListener* listener, const ManagementServerSettings& settings);
  // Keep-alive after 5 idle seconds, once the connect starts.
  void on_connect_start() override;
};
