// The web port's listener (see HttpListenConnection.h).
#include "http/HttpListenConnection.h"

#include <cerrno>

#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/HttpAuth.h"
#include "http/HttpConnectionSlots.h"
#include "http/ReverseHTTPConnection.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

HttpListenConnection* g_listener = nullptr;
SockAddr g_address;
qstring g_configured;

void write_port_file(int port) {
  qstring path = GetStorageFilePath("http.port");
  qstring text = string_fmt("%d", port);
  if (!save_regular_file(path.c_str(), text.data(), text.size()))
    log_error("Unable to write listening HTTP port to file \"%s\", error = %d", path.c_str(), errno);
}

}  // namespace

int HttpListenConnection::Listen(const SockAddr& address) {
  int fd = -1;
  int err = open_listener(address, false, this, &fd);
  if (err) return err;
  set_descriptor(fd);
  set_flags(0);
  set_interest(true, false);
  return 0;
}

void HttpListenConnection::on_event(uint32_t) { mark_dirty(); }

bool HttpListenConnection::process() {
  SockAddr remote;
  int fd;
  // A few at a time: the requests of those accepted are read in the next
  // pass, before a flood of newer connections can push them out as idle.
  for (int accepted = 0; accepted < kAcceptsPerPass; accepted++) {
    if ((fd = accept(&remote)) < 0) {
      clear_flags(kSockDirty);
      return false;
    }
    if (!http_slots::make_room(remote)) {
      log_debug(0x20, "HTTP: IP %a: refused, every open connection is serving a request", remote);
      os_close_socket(fd, false);
      network_count_descriptor(-1);
      continue;
    }
    auto* c = new ReverseHTTPConnection(remote);
    c->attach(fd);
    // Until its first request is complete a connection has the short time
    // of a head, not the minute of a kept-alive one.
    c->start_head_clock();
  }
  // More may wait: this listener is looked at again in the next pass, which
  // starts at once.
  network_request_turn();
  network_wake(false);
  return false;
}

void http_stop_listener() {
  qv_assert(network_lock_held());
  delete g_listener;
  g_listener = nullptr;
  g_address = SockAddr::any();
  g_configured.clear();
}

void http_start_listener() {
  qv_assert(network_lock_held());
  const qstring configured = g_webui_settings.listen;
  // The same address again: the listener (and its port) stay.
  if (g_listener && configured == g_configured) return;
  http_stop_listener();
  bool ok = false;
  SockAddr address = SockAddr::parse(configured.c_str(), &ok);
  if (!ok || configured.empty()) address = SockAddr::any();
  SockAddr bare = address;
  bare.port = 0;
  if (bare == SockAddr::any() || (address.is_v4() && address.get_ip4() == 0)) {
    // Not a silent "off": whoever wrote "0.0.0.0:8888" meant a page.
    if (address.port != 0)
      log_write("Web interface not started: \"%s\" names no address to listen on; name one, such as 127.0.0.1:%d",
                configured.c_str(), address.port);
    return;
  }
  if (!address.is_loopback() && !http_credential_stored()) {
    log_write("Web interface not started: it would listen on %A, off this machine, and no login and password are set",
              address);
    return;
  }
  auto* listener = new HttpListenConnection;
  if (listener->Listen(address) != 0) {
    delete listener;
    log_info(256, "Unable to listen for HTTP traffic on port %d", address.port);
    return;
  }
  g_listener = listener;
  g_configured = configured;
  address.port = static_cast<uint16_t>(listener->listening_port());
  g_address = address;
  write_port_file(address.port);
}

SockAddr http_listen_address() { return g_address; }

bool http_listener_is_loopback() { return g_listener && g_address.is_loopback(); }
