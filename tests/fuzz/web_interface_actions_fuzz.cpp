// The web interface's actions ("/gui/?action=...") with any action name and
// any parameters, against a small core (one folder, a directory root) and
// with the answer read back over a socket pair: every answer is a whole HTTP
// answer, JSON ones a dictionary that ends with its "status"; no answer holds
// the web password or the proxy password unless its request carried that
// text (an answer may echo what it was given, such as a folder's name);
// nothing is made outside the directory root.
// First byte: bit 0 accepts the user terms. Then the action (a byte below
// the number of known names picks one, any other byte is followed by a piece
// of text), then pairs of a parameter name (picked the same way) and a value
// piece, to the end.
// fuzz-max-len: 4096
// fuzz-runs: 10000
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "http/HttpSessionConnection.h"
#include "http/WebInterfaceActions.h"
#include "http/WebSettings.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kWebPassword[] = "fuzz-web-password";
// The core's one folder lives as long as the process; the list that holds
// it is gone by the time the leak check runs at exit.
SyncFolder* g_folder = nullptr;
const char kProxyPassword[] = "fuzz-proxy-password";

const char* const kActions[] = {
    "credentials",
    "getdir",
    "getattr",
    "adddir",
    "getfoldersettings",
    "getlog",
    "downloadlog",
    "events",
    "getsynclink",
    "parselink",
    "addlink",
    "onlinkadded",
    "setuserpermission",
    "getpendingrequests",
    "setrequeststatus",
    "getnotifications",
    "deletenotification",
    "history",
    "getsyncfolders",
    "folderpref",
    "settings",
    "proxysettings",
    "advancedsettings",
    "userlang",
    "version",
    "licenseagreed",
    "pause",
    "speed",
    "ostype",
    "getmasterfolder",
    "useridentity",
    "knownhosts",
    "queue",
    "getlockedfiles",
    "getfileslist",
};
const char* const kParams[] = {"dir",  "files", "path",   "folderid", "timelimit", "permissions", "linktype",
                               "link", "added", "reason", "userid",   "access",    "fingerprint", "status",
                               "id",   "start", "length", "startid",  "type",      "clicklimit",  "askapproval"};

// Runs the action where the sync thread would, the fuzzer holding the core
// lock as the thread's turn does.
class ActionConnection : public HttpSessionConnection {
 public:
  ActionConnection() : HttpSessionConnection(SockAddr::parse("127.0.0.1:41000")) {}

 protected:
  void handle_request() override { ProcessHttpAction(*this); }
};

void turn() {
  static NetworkLoopClock clock = [] {
    NetworkLoopClock c;
    network_loop_clock_start(&c);
    return c;
  }();
  CoreLock core;
  network_loop_turn(&clock, 0);
}

std::string pick(fuzz::Input& in, const char* const* names, size_t count) {
  uint8_t b = in.byte();
  return b < count ? std::string(names[b]) : in.piece();
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// The whole answer: its head, and as many body bytes as it announces (or
// until the server closes).
std::string read_answer(int fd) {
  std::string got;
  for (int i = 0; i < 40; i++) {
    turn();
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t at = got.find("Content-Length: ");
    if (at != std::string::npos && at < end && got.size() >= end + 4 + strtoull(got.c_str() + at + 16, nullptr, 10))
      break;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string scratch = fuzz::scratch_directory("web_interface_actions");
  static std::string root = scratch + "/root";
  static SyncManager* core = [] {
    DebugOptions::create();
    CHECK(network_init());
    mkdir((scratch + "/storage").c_str(), 0700);
    mkdir(root.c_str(), 0700);
    mkdir((root + "/plain").c_str(), 0700);
    SetStoragePath((scratch + "/storage/").c_str());
    Settings::SetWebServices(http_settings_services());
    Settings::SetFromText(Settings::FindByName("webui.username"), "admin");
    CHECK(Settings::SetWebPassword(kWebPassword));
    Settings::SetFromText(Settings::FindByName("proxy.password"), kProxyPassword);
    SyncManager* m = SyncManager::Instance();
    m->LoadConfig();
    CHECK(m->SetDirectoryRoot(root.c_str()));
    CoreLock lock;
    g_folder = new SyncFolder(NormalizeFolderPath((root + "/plain").c_str()).c_str(),
                              CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), kFolderAccessReadWrite, 43);
    m->AddFolderToList(g_folder);
    return m;
  }();
  (void)core;
  const std::set<std::string> around = entries(scratch);

  fuzz::Input in(data, size);
  g_settings.is_firstrun_window_shown = (in.byte() & 1) != 0;
  // Every text the request carries, one after another.
  std::string carried = pick(in, kActions, std::size(kActions));
  std::string target = "/gui/?action=" + std::string(url_encode(carried.c_str()).c_str());
  while (!in.done()) {
    std::string name = pick(in, kParams, std::size(kParams));
    std::string value = in.piece();
    carried += name + value;
    target += "&" + std::string(url_encode(name.c_str()).c_str()) + "=" +
              std::string(url_encode_bytes(value.data(), value.size()).c_str());
  }

  int fds[2];
  CHECK(os_socketpair(fds) == 0);
  {
    NetworkLock lock;
    network_count_descriptor(1);
    (new ActionConnection)->attach(fds[0]);
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fds[1], request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const std::string got = read_answer(fds[1]);
  close(fds[1]);
  for (int i = 0; i < 50 && HttpConnection::open_count() > 0; i++) turn();
  CHECK(HttpConnection::open_count() == 0);

  CHECK(entries(scratch) == around);
  const size_t end = got.find("\r\n\r\n");
  // A JSON answer is searched as its strings read.
  const bool is_json = end != std::string::npos && got.find("Content-Type: application/json") < end;
  const std::string shown = is_json ? got.substr(0, end) + fuzz::json_unescaped(got.substr(end)) : got;
  for (const char* secret : {kWebPassword, kProxyPassword})
    CHECK(shown.find(secret) == std::string::npos || carried.find(secret) != std::string::npos);
  // An "events" request is parked and answered only when events come.
  if (got.empty()) return 0;
  CHECK(end != std::string::npos);
  CHECK(got.compare(0, 9, "HTTP/1.1 ") == 0);
  if (is_json) {
    BencJson json(got.data() + end + 4, static_cast<int64_t>(got.size() - end - 4));
    BencEntity* reply = json.result().list_at(0);
    CHECK(reply && reply->is_dict());
    const BencEntity* status = reply->find("status");
    CHECK(status && status->is_int());
  }
  return 0;
}
