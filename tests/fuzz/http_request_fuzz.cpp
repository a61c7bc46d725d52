// What a browser or anyone else sends to the web port arrives in pieces of
// any size: the waiting connection, the classifier and the connection it
// picks (interface files, the API's stand-in, the invalid-request answer)
// must read within the bounds, answer, and leave nothing behind once the
// client is gone.
// First byte: bit 0 stores a credential (else requests come in without
// one), bit 1 switches "HTTPS only" on. Then
// pieces, each a length byte (1 + n % 64) and its bytes, written by the
// client one after the other with the loop turned between them.
// fuzz-max-len: 20000
// fuzz-runs: 10000
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "http/HttpConnection.h"
#include "http/LoginLimiter.h"
#include "http/ReverseHTTPConnection.h"
#include "http/WebSettings.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void turn() {
  static NetworkLoopClock clock = [] {
    NetworkLoopClock c;
    network_loop_clock_start(&c);
    return c;
  }();
  network_loop_turn(&clock, 0);
}

void drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    CHECK(network_init());
    Settings::SetWebServices(http_settings_services());
    Settings::SetFromText(Settings::FindByName("webui.username"), "admin");
    return true;
  }();
  (void)ready;
  fuzz::Input in(data, size);
  uint8_t mode = in.byte();
  {
    NetworkLock lock;
    free(g_webui_settings.hashword.data);
    g_webui_settings.hashword.data = nullptr;
    g_webui_settings.hashword.length = 0;
    g_webui_settings.force_https = mode & 2;
  }
  // The credential of "admin:secret" (YWRtaW46c2VjcmV0 in a request).
  if (mode & 1) CHECK(Settings::SetWebPassword("secret"));
  {
    NetworkLock lock;
    LoginLimiter::Instance().Clear();
  }

  int fds[2];
  CHECK(os_socketpair(fds) == 0);
  {
    NetworkLock lock;
    network_count_descriptor(1);
    auto* c = new ReverseHTTPConnection(SockAddr::parse("127.0.0.1:41000"));
    c->attach(fds[0]);
  }
  while (!in.done()) {
    std::string piece = in.piece();
    if (send(fds[1], piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    turn();
    drain(fds[1]);
  }
  for (int i = 0; i < 4; i++) {
    turn();
    drain(fds[1]);
  }
  close(fds[1]);
  // The client is gone: so is every connection that served it.
  for (int i = 0; i < 50 && HttpConnection::open_count() > 0; i++) turn();
  CHECK(HttpConnection::open_count() == 0);
  return 0;
}
