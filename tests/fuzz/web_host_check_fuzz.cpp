// Requests with any Host and any further header lines on real connections
// to the web port's listener, on a loopback address (IPv4 or IPv6) or off
// it, through the accept, the waiting connection and the classifier to the
// interface, the API's frame or the invalid-request answer. On a loopback
// listener a request naming another site (DNS rebinding) is refused before
// anything else, with or without credentials; a request naming this machine
// (no Host, "localhost" and its subdomains, a loopback address, the listen
// address) with credentials gets the API's answer; off the loopback every
// Host is taken. Every answer is whole, and once the client goes no
// connection is left.
// fuzz-max-len: 4096
// fuzz-runs: 10000
//
// First byte: bits 0-1 the listener (0, 1 127.0.0.1, 2 [::1], 3 an address
// off the loopback), bit 2 no credentials, bit 3 further header lines.
// Then a byte % 8 picks the request line, a byte the Host (below), and with
// bit 3 the rest are pieces, each a header line.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/SyncApi.h"
#include "api/SyncDevApiV2.h"
#include "core/SyncManager.h"
#include "foundation/DebugOptions.h"
#include "foundation/SockAddr.h"
#include "http/ApiV1Methods.h"
#include "http/HttpClassifier.h"
#include "http/HttpListenConnection.h"
#include "http/LoginLimiter.h"
#include "http/SyncApiConnection.h"
#include "http/WebSettings.h"
#include "net/network.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_web.h"

namespace {

const char kWebPassword[] = "fuzz-web-password";
// An address of this network namespace that is not on the loopback.
const char kOffLoopback[] = "10.9.8.7";

bool g_private = false;
bool g_off_loopback = false;

// Gives the loopback interface a second, non-loopback address.
bool add_off_loopback_address() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo:1");
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, kOffLoopback, &in->sin_addr);
  bool ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
  close(s);
  return ok;
}

struct Core {
  std::string credential;
};

Core& core() {
  static Core* c = [] {
    auto* out = new Core;
    const std::string scratch = fuzz::scratch_directory("web_host_check");
    DebugOptions::create();
    fuzz::start_threads();
    SetStoragePath((scratch + "/").c_str());
    out->credential = fuzz::load_web_settings(kWebPassword);
    CHECK(SyncDevApiV2::RegisterRoutes());
    set_api_v1_methods(SyncApi::Methods());
    SyncManager::Instance()->LoadConfig();
    return out;
  }();
  return *c;
}

// Listens at the address (port chosen by the system); the bound address,
// or false when the system has no such address.
bool listen_at(const char* address, SockAddr* bound) {
  NetworkLock lock;
  // Wrong credentials (further header lines may bring some) count as
  // failed log-ins of the address, which end in a lock-out; each input
  // starts with none.
  LoginLimiter::Instance().Clear();
  if (g_webui_settings.listen != address) {
    g_webui_settings.listen = address;
    http_start_listener();
  }
  *bound = http_listen_address();
  return bound->port != 0;
}

int connect_to(const SockAddr& address) {
  sockaddr_storage ss;
  const socklen_t length = address.to_sockaddr(&ss);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK(fd >= 0);
  // The client's close resets the connection: no side waits in TIME_WAIT,
  // which would use up the local ports after some ten thousand inputs.
  struct linger reset = {1, 0};
  CHECK(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
  // The listen queue takes the connection before it is accepted. A signal
  // (the fuzzer's timer) may cut the call short: the connection then goes
  // on by itself.
  int e = connect(fd, reinterpret_cast<sockaddr*>(&ss), length) == 0 ? 0 : errno;
  if (e == EINTR) {
    struct pollfd p = {fd, POLLOUT, 0};
    while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    socklen_t size = sizeof e;
    CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) == 0);
  }
  if (e != 0) {
    fprintf(stderr, "connect: %s\n", strerror(e));
    CHECK(!"the listener takes a connection");
  }
  return fd;
}

const char* const kLines[] = {
    "GET /api?method=get_version",
    "GET /api/v2/folders",
    "GET /gui/",
    "GET /gui/?action=getsettings",
    "GET /",
    "POST /gui/?action=setsettings",
    "OPTIONS /api/v2/folders",
    "GET /favicon.ico",
};

enum class HostKind { kLocal, kForeign, kAny };

// The Host header (with its line end, or none) and whether it names this
// machine, another site, or could be either.
std::string host_header(fuzz::Input& in, const SockAddr& listen, HostKind* kind) {
  const std::string port = std::to_string(listen.port);
  const std::string own = listen.is_v4() ? "127.0.0.1" : "[::1]";
  const uint8_t pick = in.byte() % 24;
  std::string host;
  *kind = HostKind::kLocal;
  switch (pick) {
    case 0: return std::string();
    case 1: host = "localhost"; break;
    case 2: host = "LocalHost:" + port; break;
    case 3: host = "localhost."; break;
    case 4: host = "app.localhost:" + port; break;
    case 5: host = "127.0.0.1"; break;
    case 6: host = "127.0.0.1:" + port; break;
    case 7:
      // Elsewhere in 127/8: taken for loopback or not, never a site's name.
      host = "127.8.9.10:1";
      *kind = HostKind::kAny;
      break;
    case 8: host = "[::1]:" + port; break;
    case 9: host = "[::1]"; break;
    case 10: host = own + ":" + port; break;
    case 11: host = "::1"; break;
    case 12:
      host = "evil.example";
      *kind = HostKind::kForeign;
      break;
    case 13:
      host = "evil.example:" + port;
      *kind = HostKind::kForeign;
      break;
    case 14:
      host = "localhost.evil.example";
      *kind = HostKind::kForeign;
      break;
    case 15:
      host = "127.0.0.1.evil.example:" + port;
      *kind = HostKind::kForeign;
      break;
    case 16:
      host = "evillocalhost";
      *kind = HostKind::kForeign;
      break;
    case 17:
      host = "[::1";
      *kind = HostKind::kForeign;
      break;
    case 18:
      host = "10.1.2.3:" + port;
      *kind = HostKind::kForeign;
      break;
    case 19:
      host = "[2001:db8::1]:" + port;
      *kind = HostKind::kForeign;
      break;
    default:
      host = in.piece();
      *kind = HostKind::kAny;
      break;
  }
  return "Host: " + host + "\r\n";
}

bool mentions_host(const std::string& text) {
  for (size_t i = 0; i + 4 <= text.size(); i++)
    if (strncasecmp(text.c_str() + i, "host", 4) == 0) return true;
  return false;
}

bool refused(const fuzz::WebAnswer& a) { return a.status == 400 && a.body == "\r\ninvalid request"; }

}  // namespace

// Once, before any input (a campaign and the fixed step alike).
extern "C" void FuzzTargetInitialize() {
  g_private = fuzz::private_network();
  g_off_loopback = g_private && add_off_loopback_address();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Core& c = core();
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const int which = mode & 3;
  const bool with_credential = !(mode & 4);
  const bool more_headers = mode & 8;
  // Off the loopback only in a network of the process's own.
  if (which == 3 && !g_off_loopback) return 0;
  const char* address = which == 2 ? "[::1]:0" : which == 3 ? "10.9.8.7:0" : "127.0.0.1:0";
  SockAddr listen;
  if (!listen_at(address, &listen)) return 0;
  const bool loopback = which != 3;
  CHECK(http_listener_is_loopback() == loopback);

  const std::string line = kLines[in.byte() % 8];
  HostKind kind;
  const std::string host = host_header(in, listen, &kind);
  std::string extra;
  if (more_headers)
    while (!in.done()) extra += in.piece() + "\r\n";
  std::string request = line + " HTTP/1.1\r\n" + host + (with_credential ? c.credential : std::string()) + extra;
  if (line.compare(0, 4, "POST") == 0 && !mentions_host(extra) && extra.find("ength") == std::string::npos)
    request += "Content-Length: 0\r\n";
  request += "\r\n";

  fuzz::WebAnswer a;
  bool answered;
  {
    auto client = fuzz::WebClient::Over(connect_to(listen));
    client->Send(request);
    answered = client->Read(&a, false);
  }
  CHECK(fuzz::web_connections_gone());
  if (getenv("FUZZ_SHOW")) fprintf(stderr, "%s=> %d %s\n", request.c_str(), a.status, a.body.c_str());

  // Further lines that may name another Host, or end the header early,
  // leave only the bounds to check.
  if (more_headers &&
      (mentions_host(extra) || extra.find("\n\r\n") != std::string::npos || extra.find("\n\n") != std::string::npos))
    return 0;
  // So does a Host text that holds a line end of its own.
  if (!host.empty() && host.find_first_of("\r\n") < host.size() - 2) return 0;
  const bool api = line.compare(0, 8, "GET /api") == 0;
  if (loopback && kind == HostKind::kForeign) {
    // Refused before the credentials are looked at; further lines may make
    // the request wrong in other ways, never right.
    if (more_headers)
      CHECK(!answered || a.status >= 400);
    else
      CHECK(answered && refused(a));
  } else if ((!loopback || kind == HostKind::kLocal) && api && with_credential && !more_headers) {
    CHECK(answered && a.status == 200);
  }
  return 0;
}
