// The management connection and its transport (see
// ManagementConnectionSocket.h).
#include "reports/ManagementConnectionSocket.h"

#include <cstdlib>

#include "crypto/TLSEncryptHandler.h"
#include "foundation/qvlog.h"
#include "net/Transports.h"
#include "reports/ManagementClient.h"
#include "runtime/NetworkLock.h"

// The listener is set and reading enabled before any connect starts. With the check disabled a
// plain TLS handler in the connecting role is used; otherwise the fingerprint-checking handler,
// given the configured fingerprint only when it is present and non-empty.
ManagementConnectionSocket::ManagementConnectionSocket(EventsListener* listener,
                                                       const ManagementServerSettings& settings) {
  set_listener(listener);
  SetReadingEnabled(true);
  if (settings.disable_cert_check) {
    set_encryption_handler(std::make_unique<TLSEncryptHandler>(kRoleConnecting, false));
  } else {
    auto handler = std::make_unique<FingerprintCheckTLSEncryptHandler>();
    if (settings.fingerprint && !settings.fingerprint->empty()) handler->AddTrustedFingerprint(settings.fingerprint);
    set_encryption_handler(std::move(handler));
  }
}

// The base class's connect-start steps run before keep-alive is turned on.
void ManagementConnectionSocket::on_connect_start() {
  ObservableSocket::on_connect_start();
  enable_keepalive(5);
}

namespace {

class TlsTransport : public ManagementTransport {
 public:
  ObservableSocket* Open(ObservableSocket::EventsListener* listener,
                         const ManagementServerSettings& settings) override {
    // "host:port": the port after the last colon, so that a bracketed IPv6
    // address keeps its own colons.
    const qstring& host = settings.host;
    // Example: "[::1]:8443" splits at the last colon into "[::1]" and 8443, and then the brackets
    // go, leaving "::1". A host with no colon, or a port text that does not parse, gives port 0
    // and is refused below.
    size_t colon = host.rfind(':');
    qstring name = colon == qstring::npos ? host : qstring(host.substr(0, colon));
    long port = colon == qstring::npos ? 0 : strtol(host.c_str() + colon + 1, nullptr, 10);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = qstring(name.substr(1, name.size() - 2));
    if (port <= 0 || port > 65535 || name.empty()) {
      log_error("ManagedClient: the management host \"%s\" names no port", host.c_str());
      return nullptr;
    }
    NetworkLock lock;
    auto* socket = new ManagementConnectionSocket(listener, settings);
    // This hold is the one that Close gives back.
    socket->add_hold();
    // On a failed connect the listener is cleared before closing, so the caller, which gets null,
    // hears nothing about this socket.
    if (!socket->ConnectToHost(name.c_str(), uint16_t(port), kTransportTcp)) {
      // Nothing will report on it: it goes now.
      socket->set_listener(nullptr);
      socket->Close();
      socket->release_hold();
      return nullptr;
    }
    return socket;
  }

  // The frame is queued first and the state read under the lock afterwards, so false only means
  // the connection was not yet established at that moment.
  bool Send(ObservableSocket* socket, const Vector<uint8_t>& frame) override {
    socket->Send(frame.begin(), size_t(frame.size()));
    NetworkLock lock;
    return socket->state() == kTcpConnected;
  }

  // Clearing the listener first keeps later events from reaching the client; close_when_sent lets
  // frames already queued go out.
  void Close(ObservableSocket* socket) override {
    NetworkLock lock;
    socket->set_listener(nullptr);
    socket->close_when_sent();
    socket->release_hold();
  }
};

}  // namespace

std::unique_ptr<ManagementTransport> MakeTlsManagementTransport() { return std::make_unique<TlsTransport>(); }
