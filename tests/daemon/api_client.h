// The developer API of a running daemon in tests: requests by curl with the
// web credentials, a cookie jar and the session's token on every changing
// request, and the JSON answers read back as values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"
#include "tests/daemon/web_port.h"

// A "webui" section with credentials on a loopback port the system picks.
inline const std::string kApiWebui = kCredentials;

class ApiClient {
 public:
  // `storage`: the daemon's storage folder (it writes "http.port" there);
  // `jar`: a cookie jar file of this client.
  ApiClient(std::string storage, std::string jar) : storage_(std::move(storage)), jar_(std::move(jar)) {}

  // Waits for the web port; false when the daemon does not write it.
  bool Connect() {
    if (!wait_for_file(storage_ + "/http.port", 20)) return false;
    port_ = read_file(storage_ + "/http.port");
    return !port_.empty();
  }
  const std::string& port() const { return port_; }

  struct Answer {
    int code = 0;
    std::string body;
    BencEntity json;  // the body read as JSON (none when it is not)
    // "data" of the reply, or an empty value.
    const BencEntity* data() const { return json.is_dict() ? json.find("data") : nullptr; }
    int64_t error() const { return json.is_dict() ? json.get_int64("error", -1) : -1; }
    std::string message() const {
      return json.is_dict() ? std::string(const_cast<BencEntity&>(json).get_string("message")) : "";
    }
  };

  // The method, the path with its query, and an optional JSON body; a
  // changing method carries the session's token in the query.
  Answer Ask(const std::string& method, const std::string& path, const std::string& json_body = "") {
    std::string url = path;
    if (method != "GET") {
      if (token_.empty()) token_ = FetchToken();
      url += std::string(path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    }
    std::string more;
    if (!json_body.empty())
      more = " -H 'Content-Type: application/json' --data-binary @" + BodyFile(json_body);
    else if (method != "GET")
      more = " -H 'Content-Length: 0'";  // a changing request states its length
    // A bounded wait, so that a daemon that stops answering fails the test
    // instead of hanging it.
    std::string got = run("curl -s --max-time 90 -X " + method + " " + kAdmin + " -c " + jar_ + " -b " + jar_ + more +
                          " -w '\\n%{http_code}' 'http://127.0.0.1:" + port_ + url + "'");
    Answer a;
    size_t cut = got.rfind('\n');
    if (cut == std::string::npos) return a;
    a.body = got.substr(0, cut);
    a.code = atoi(got.c_str() + cut + 1);
    BencJson parsed(a.body.data(), static_cast<int64_t>(a.body.size()));
    if (BencEntity* doc = parsed.result().list_at(0)) a.json = *doc;
    return a;
  }

 private:
  std::string FetchToken() {
    Answer a = Ask("GET", "/api/v2/token");
    const BencEntity* data = a.data();
    return data ? std::string(const_cast<BencEntity*>(data)->get_string("token")) : "";
  }
  // The body in a file beside the jar (curl reads it whole, quotes and all).
  std::string BodyFile(const std::string& body) {
    std::string path = jar_ + ".body";
    write_file(path, body);
    return path;
  }

  std::string storage_, jar_, port_, token_;
};

// The hexadecimal share id of a folder key: a folder's "#fid" in a path.
inline std::string share_id_hex(const std::string& secret) {
  std::shared_ptr<SyncSecret> parsed = SyncSecret::Parse(secret.c_str());
  if (!parsed) return "<no key>";
  const Vector<uint8_t>& id = parsed->GetShareId();
  return std::string(hex_encode(id.begin(), static_cast<size_t>(id.count)).c_str());
}

// Members of a JSON value as texts for comparisons: the compact JSON of a
// member ("<none>" when absent).
inline std::string member(const BencEntity* value, const char* key) {
  if (!value || !value->is_dict()) return "<none>";
  const BencEntity* m = value->find(key);
  return m ? std::string(m->to_json_string()) : "<none>";
}

// One request of a table: what it shows, the end of its path (after the
// table's start), the status it must get and, unless empty, its message.
// A string member of a JSON value ("" when absent or no string).
inline std::string text_member(const BencEntity* value, const char* key) {
  if (!value || !value->is_dict()) return "";
  const BencEntity* m = value->find(key);
  return m && m->is_string() ? std::string(const_cast<BencEntity*>(value)->get_string(key).c_str()) : "";
}

struct AskRow {
  const char* what;
  std::string rest;
  int code;
  std::string message;
};

// Asks every row by `method` at `start` + its rest and checks the answer.
inline void check_ask_rows(ApiClient& client, const std::string& method, const std::string& start,
                           const std::vector<AskRow>& rows) {
  for (const AskRow& r : rows) {
    SCOPED_TRACE(r.what);
    ApiClient::Answer got = client.Ask(method, start + r.rest);
    EXPECT_EQ(got.code, r.code) << got.body;
    if (!r.message.empty()) {
      EXPECT_EQ(got.message(), r.message) << got.body;
    }
  }
}

// Starts a side of a daemon pair (its "webui" section set to kApiWebui
// before) and connects a client to it; null when either fails.
inline std::unique_ptr<ApiClient> StartWithApi(sync_pair::Pair& pair, int side, const std::string& jar) {
  unlink((pair.Storage(side) + "/http.port").c_str());
  if (!pair.Start(side)) return nullptr;
  auto api = std::make_unique<ApiClient>(pair.Storage(side), jar);
  return api->Connect() ? std::move(api) : nullptr;
}

// One daemon with the web credentials (and more of a "webui" section), its
// configuration's other members given, asked through ApiClient.
class ApiDaemonTest : public DaemonTest {
 protected:
  // `extra`: top-level members, each with its leading comma; `webui_more`:
  // members added to the "webui" section, each with its leading comma.
  bool Start(const std::string& extra = "", const std::string& webui_more = "") {
    std::string webui = kApiWebui.substr(0, kApiWebui.size() - 1) + webui_more + "}";
    write_file(conf, daemon_config(storage, "d1", extra, kLoopbackOnly, webui));
    unlink((storage + "/http.port").c_str());
    size_t from = Log().size();
    daemon_ = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", conf});
    if (!WaitForLog("Core is up", from)) {
      ADD_FAILURE() << "not up\n" << daemon_->Stderr();
      return false;
    }
    api_ = std::make_unique<ApiClient>(storage, dir / ("jar" + std::to_string(++starts_)));
    return api_->Connect();
  }
  void Stop() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(20), 0);
    daemon_.reset();
  }
  void TearDown() override { Stop(); }
  ApiClient::Answer Ask(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_->Ask(method, path, body);
  }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ApiClient> api_;
  int starts_ = 0;
};
