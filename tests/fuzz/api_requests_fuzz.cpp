// Developer-API requests as a client on the web port sends them, through
// the classifier, the API's frame and the route table and method table the
// daemon installs, to the handlers of a small core (one folder, a directory
// root): any row of version 2 with its path parameters (the folder's id, a
// file id, a number or any text) and any method, or any version-1 method,
// with parameters in the query, a JSON body or a form. Every answer is a
// whole HTTP answer; a version-2 JSON answer is an object with a "status",
// "path" and "method"; a request that changes state without the session's
// token is refused before any handler; no answer holds the web or the
// proxy password unless its request carried that text; nothing is made outside the directory root; and once the
// client goes no connection is left.
// fuzz-max-len: 4096
// fuzz-runs: 4000
//
// First byte: bit 0 version 1 (else 2), bit 1 the session's token goes
// with the request, bits 2-3 the body (0 none, 1 JSON, 2 a form, 3 the
// parameters both in the query and in a JSON body), bit 4 a HEAD request
// when the row's method is GET. Version 2: a byte picks the row (its
// method, unless the next byte is above 247: then that byte % 6 picks
// one), and each path parameter takes a value (below). Version 1 (a GET,
// a POST with a JSON body or a form): a byte picks the method (a name from
// the table, or a piece). Then pairs of a
// parameter name (a byte below the table's size picks one, any other byte
// is followed by a piece) and a value: a byte % 8: 0 the folder's id, 1 a
// path below the root (a piece), 2 a path outside it (a piece), 3 a file
// id of "/" and a piece, 4 "true", 5 "0", 6 "-1", 7 a piece.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiRouteTable.h"
#include "api/SyncApi.h"
#include "api/SyncDevApiV2.h"
#include "api/V2EventDispatcher.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "http/ApiV1Methods.h"
#include "http/HttpClassifier.h"
#include "http/HttpRequest.h"
#include "http/SyncApiConnection.h"
#include "http/WebSettings.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_web.h"

namespace {

const char kWebPassword[] = "fuzz-web-password";
const char kProxyPassword[] = "fuzz-proxy-password";

const char* const kV1Methods[] = {
    "get_folders",
    "add_folder",
    "remove_folder",
    "get_folder_hosts",
    "set_folder_hosts",
    "get_folder_prefs",
    "set_folder_prefs",
    "set_folder_path",
    "get_secrets",
    "get_folder_peers",
    "generate_link",
    "clean_folder",
    "get_folder_users",
    "set_user_prefs",
    "get_files",
    "set_file_prefs",
    "cancel_downloading",
    "set_stub_ext_for_file",
    "remove_path",
    "get_identity",
    "set_identity",
    "connect_my_devices",
    "disconnect_my_devices",
    "get_my_devices",
    "set_my_devices",
    "add_to_device",
    "remove_from_device",
    "set_remote_device_name",
    "get_peerid",
    "set_local_storage",
    "get_local_storage",
    "set_md_commands",
    "get_md_commands",
    "get_requests",
    "approve_request",
    "get_prefs",
    "set_prefs",
    "get_os",
    "get_version",
    "get_speed",
    "get_num_active_torrents",
    "shutdown",
    "set_debug_options",
    "is_syncing",
    "get_notifications",
    "delete_notification",
};

const char* const kParams[] = {
    "path",
    "secret",
    "force",
    "selectivesync",
    "deletedirectory",
    "clearfoldercontents",
    "deletetotrash",
    "overwrite",
    "paused",
    "relay",
    "searchdht",
    "searchlan",
    "stopped",
    "synclevel",
    "usehosts",
    "usetracker",
    "host",
    "port",
    "download",
    "subfolders",
    "foldername",
    "permissions",
    "timelimit",
    "clicklimit",
    "askapproval",
    "linktype",
    "link",
    "status",
    "fingerprint",
    "id",
    "type",
    "start",
    "length",
    "limit",
    "max",
    "startid",
    "language",
    "devicename",
    "dlrate",
    "ulrate",
    "foldersstoragepath",
    "portmapping",
    "show_notifications",
    "addr",
    "need_auth",
    "password",
    "username",
    "proxy_resolve_hostnames",
    "name",
    "dir",
    "hosts",
    "use_hosts",
    "search_lan",
    "use_relay_server",
    "use_tracker",
    "use_sync_trash",
    "overwrite_changes",
    "selective_sync",
    "ext",
    "access",
    "user_id",
    "userid",
    "peerid",
    "device_name",
    "storage_path",
    "json",
    "data",
    "mode",
    "from_all",
    "invite",
    "approval",
    "log_mask",
    "features_mask",
    "flags",
    "folder_id",
    "folders_storage_path",
    "net.mtu",
    "folder_defaults.known_hosts",
    "disk_low_priority",
    "callback",
};

const uint64_t kMethods[] = {kHttpGet, kHttpPost, kHttpPut, kHttpPatch, kHttpDelete, kHttpHead};

struct Core {
  std::string scratch;
  std::string root;
  std::string base;  // the folder's path
  uint64_t folder_id = 0;
  std::string credential;  // the "Authorization" header line
  std::string session;     // "Cookie: GUID=...\r\n" of the fuzzer's session
  std::string token;
};

SyncFolder* g_folder = nullptr;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

std::string encoded(const std::string& text) { return url_encode_bytes(text.data(), text.size()).c_str(); }

std::string file_id(const std::string& path) {
  size_t n = 0;
  char* text = base64_encode(path.data(), path.size(), &n, false, true);
  std::string out(text, n);
  free(text);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The session's cookie and token, as a client gets them.
void start_session(Core& core) {
  fuzz::WebClient client;
  client.Send("GET /api/v2/token HTTP/1.1\r\nHost: 127.0.0.1\r\n" + core.credential + "\r\n");
  fuzz::WebAnswer a;
  CHECK(client.Read(&a, false));
  CHECK(a.status == 200);
  const std::string cookie = a.header("Set-Cookie");
  CHECK(cookie.compare(0, 5, "GUID=") == 0);
  core.session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  BencJson json(a.body.data(), static_cast<int64_t>(a.body.size()));
  BencEntity* reply = json.result().list_at(0);
  BencEntity* data = reply ? reply->get_dict("data") : nullptr;
  CHECK(data && data->find("token"));
  core.token = data->get_string("token").c_str();
  client.Close();
  CHECK(fuzz::web_connections_gone());
}

// The folder the requests find, added again if a request took it away; the
// folders requests added go (their directories stay below the root).
void reset_folders(Core& core) {
  CoreLock lock;
  SyncManager* m = SyncManager::Instance();
  std::vector<SyncFolder*> others;
  bool found = false;
  for (SyncFolder* f : m->GetFolders()) {
    if (f == g_folder)
      found = true;
    else
      others.push_back(f);
  }
  for (SyncFolder* f : others) m->RemoveFolder(f, false, false);
  if (!found) {
    // Made as the daemon makes a folder (its journal and files controller
    // with it).
    mkdir(core.base.c_str(), 0700);
    int32_t error = 0;
    g_folder = m->AddFolderWithSecret(core.base.c_str(), "", &error, 1, false, kSyncFolderRegular, 0, false);
    CHECK(g_folder && error == 0);
  }
  core.folder_id = g_folder->GetId();
}

Core& core() {
  static Core* c = [] {
    auto* out = new Core;
    out->scratch = fuzz::scratch_directory("api_requests");
    out->root = out->scratch + "/root";
    out->base = out->root + "/base";
    DebugOptions::create();
    fuzz::start_threads();
    mkdir((out->scratch + "/storage").c_str(), 0700);
    mkdir(out->root.c_str(), 0700);
    SetStoragePath((out->scratch + "/storage/").c_str());
    // The defaults, as a first start has them (the token rule among them).
    out->credential = fuzz::load_web_settings(kWebPassword);
    Settings::SetFromText(Settings::FindByName("proxy.password"), kProxyPassword);
    CHECK(SyncDevApiV2::RegisterRoutes());
    set_api_v1_methods(SyncApi::Methods());
    network_add_turn_hook(V2EventDispatcher::TurnHook, nullptr);
    SyncManager* m = SyncManager::Instance();
    m->LoadConfig();
    CHECK(m->SetDirectoryRoot(out->root.c_str()));
    reset_folders(*out);
    start_session(*out);
    return out;
  }();
  return *c;
}

std::string pick(fuzz::Input& in, const char* const* names, size_t count) {
  const uint8_t b = in.byte();
  return b < count ? std::string(names[b]) : in.piece();
}

std::string value(fuzz::Input& in, const Core& c) {
  switch (in.byte() % 8) {
    case 0: return std::to_string(c.folder_id);
    case 1: return c.root + "/" + in.piece();
    case 2: return c.scratch + "/" + in.piece();
    case 3: return file_id("/" + in.piece());
    case 4: return "true";
    case 5: return "0";
    case 6: return "-1";
    default: return in.piece();
  }
}

// A JSON text: numbers and the two truth values as they are, the rest as
// strings.
std::string json_value(const std::string& v) {
  if (v == "true" || v == "false") return v;
  char* end = nullptr;
  if (!v.empty() && v.size() < 18) {
    strtoll(v.c_str(), &end, 10);
    if (end && *end == '\0' && v.find_first_not_of("-0123456789") == std::string::npos && v != "-") return v;
  }
  std::string out = "\"";
  for (unsigned char ch : v) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", ch);
      out += escape;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

// Once, before any input (a campaign and the fixed step alike).
extern "C" void FuzzTargetInitialize() { fuzz::private_network(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Core& c = core();
  const std::set<std::string> around = entries(c.scratch);
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const bool v1 = mode & 1;
  const bool with_token = mode & 2;
  const int body_kind = (mode >> 2) & 3;

  uint64_t method = kHttpGet;
  std::string path;
  if (v1) {
    // A body is read only with a method that carries one.
    path = "/api";
    if (body_kind == 1 || body_kind == 2) method = kHttpPost;
  } else {
    size_t count = 0;
    const ApiRouteRow* rows = api_route_rows(&count);
    const ApiRouteRow& row = rows[in.byte() % count];
    method = row.method;
    const uint8_t other = in.byte();
    if (other > 247) method = kMethods[other % 6];
    if ((mode & 16) && method == kHttpGet) method = kHttpHead;
    // Each "{name}" takes a value.
    for (const char* p = row.path; *p;) {
      if (*p != '{') {
        path += *p++;
        continue;
      }
      while (*p && *p != '}') p++;
      if (*p) p++;
      path += encoded(value(in, c));
    }
  }

  std::vector<std::pair<std::string, std::string>> params;
  std::string v1_method;
  if (v1) {
    v1_method = pick(in, kV1Methods, std::size(kV1Methods));
    params.emplace_back("method", v1_method);
  }
  while (!in.done()) {
    std::string name = pick(in, kParams, std::size(kParams));
    params.emplace_back(name, value(in, c));
  }

  std::string query, form, json;
  for (const auto& [name, v] : params) {
    const std::string pair = encoded(name) + "=" + encoded(v);
    if (body_kind == 0 || body_kind == 3) query += (query.empty() ? "" : "&") + pair;
    if (body_kind == 2) form += (form.empty() ? "" : "&") + pair;
    if (body_kind == 1 || body_kind == 3) {
      json += (json.empty() ? "" : ", ") + json_value(name) + ": " + json_value(v);
    }
  }
  if (with_token) query += (query.empty() ? "" : "&") + std::string("token=") + c.token;

  std::string body, type;
  if (body_kind == 1 || body_kind == 3) {
    body = "{" + json + "}";
    type = "Content-Type: application/json\r\n";
  } else if (body_kind == 2) {
    body = form;
    type = "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  const std::string target = path + (query.empty() ? "" : "?" + query);
  std::string request = std::string(http_method_name(static_cast<HttpMethod>(method))) + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.credential + c.session + type;
  if (!body.empty() || method != kHttpGet) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;

  fuzz::WebAnswer a;
  bool answered = false;
  {
    fuzz::WebClient client;
    client.Send(request);
    answered = client.Read(&a, method == kHttpHead);
    client.Close();
  }
  CHECK(fuzz::web_connections_gone());

  if (getenv("FUZZ_SHOW"))
    fprintf(stderr, "%s\n=> %d %s\n\n", request.c_str(), a.status, a.body.substr(0, 300).c_str());
  if (answered) {
    // An answer may echo what its request carried, never a secret it did
    // not. A JSON answer (or a script around one) is searched as its strings
    // read.
    const bool json = a.head.find("json") != std::string::npos || a.head.find("javascript") != std::string::npos;
    for (const std::string& text : {a.head, json ? fuzz::json_unescaped(a.body) : a.body})
      for (const char* secret : {kWebPassword, kProxyPassword})
        CHECK(text.find(secret) == std::string::npos || request.find(secret) != std::string::npos);
    const bool changes = method != kHttpGet && method != kHttpHead;
    // A change without the session's token is refused (a version-1
    // method that changes state by GET as well).
    // (With a "callback" parameter the refusal is a script naming it.)
    static const std::string kRefusedScript = "('invalid request')";
    const bool refused = a.status == 400 || (a.status == 200 && a.body.size() > kRefusedScript.size() &&
                                             a.body.compare(a.body.size() - kRefusedScript.size(),
                                                            kRefusedScript.size(), kRefusedScript) == 0);
    if (!with_token && (changes || (v1 && SyncApi::ChangesState(v1_method.c_str())))) CHECK(refused);
    if (!v1 && method != kHttpHead && a.header("Content-Type").compare(0, 16, "application/json") == 0 &&
        a.status != 400 && a.status != 204) {
      BencJson parsed(a.body.data(), static_cast<int64_t>(a.body.size()));
      const BencEntity* reply = parsed.result().list_at(0);
      CHECK(reply && reply->is_dict());
      const BencEntity* status = reply->find("status");
      CHECK(status && status->is_int());
      CHECK(reply->find("path") && reply->find("method"));
    }
  } else {
    // Only an events request is parked without an answer.
    CHECK(!v1 && path.compare(0, 15, "/api/v2/events") == 0);
  }

  CHECK(entries(c.scratch) == around);
  reset_folders(c);
  // Folders the requests made stay below the root until there are many.
  const std::set<std::string> made = entries(c.root);
  if (made.size() > 40)
    for (const std::string& name : made)
      if (name != "." && name != ".." && name != "base") fuzz::remove_tree(c.root + "/" + name);
  // A request may have ended the session (a new password ends them all).
  static int inputs = 0;
  if (++inputs % 256 == 0) start_session(c);
  return 0;
}
