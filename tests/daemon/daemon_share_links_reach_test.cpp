// Share links between daemons on 127.0.0.1 that reach the inviting device
// the longer ways. Alice's devices make links through the API; Bob's device
// adds them as folders, and each folder syncs once it has its key:
// - devices that cannot find each other meet through a push-proxy stub that
//   their configuration names;
// - a restart of Bob's device while it waits (for a decision, or for the
//   inviting device to come back) resumes the request;
// - a second device of Alice answers a link made on the first while the
//   first is stopped.
// In each, the invitation key a link carries reaches no device's log (read
// whole once the devices have ended).
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "tests/common/form_field.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/user_devices.h"
#include "tests/net/http_test_server.h"

namespace {

using user_devices::UserDevice;
using user_devices::wait_until;

// Generous: several daemons under the sanitizers on a shared machine, and
// invitations asked again only every ten seconds.
constexpr int kLong = 120;

// A device of the test with its v2 client (made again at each start: the web
// port changes).
struct Device {
  UserDevice d;
  std::unique_ptr<ApiClient> api;

  bool Start(const TempDir& dir) {
    unlink((d.storage + "/http.port").c_str());
    if (!d.Start(dir)) return false;
    api = std::make_unique<ApiClient>(d.storage, d.jar + ".v2");
    return api->Connect();
  }
  int Stop() {
    api.reset();
    return d.Stop();
  }
  std::string Stderr() const { return d.daemon ? d.daemon->Stderr() : ""; }
};

// Writes the device's configuration: storage "<dir>/<name>", its peer port,
// its folders knowing only the peer ports `knows` (none: no known hosts), no
// search of the local network, no tracker or relay, plus `extra` members.
bool Configure(const TempDir& dir, Device& device, const std::string& name, uint16_t port,
               const std::vector<uint16_t>& knows, const std::string& extra = "") {
  UserDevice& d = device.d;
  d.storage = dir / name;
  d.conf = dir / (name + ".conf");
  d.jar = dir / (name + ".jar");
  if (mkdir(d.storage.c_str(), 0700) != 0) return false;
  std::string hosts;
  for (uint16_t p : knows) hosts += (hosts.empty() ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(p);
  const std::string members = ", \"listening_port\": " + std::to_string(port) +
                              ", \"folder_defaults.known_hosts\": \"" + hosts +
                              "\", \"folder_defaults.use_lan_broadcast\": false, \"folder_defaults.use_relay\": "
                              "false, \"folder_defaults.use_tracker\": false" +
                              extra;
  std::ofstream(d.conf) << daemon_config(d.storage, "dev-" + name, members, kLoopbackOnly, user_devices::kWebui);
  return true;
}

// Gives the stopped device an identity of its own.
bool MakeIdentity(const TempDir& dir, Device& device, const std::string& user) {
  Daemon made(dir, {"--config", device.d.conf, "--identity", user});
  return made.Wait(kLong) == 0;
}

std::string TextOf(const BencEntity* value, const char* key) {
  if (!value || !value->is_dict()) return "";
  return std::string(const_cast<BencEntity*>(value)->get_string(key).c_str());
}

// A folder of the device's at `path` with the key, holding one file;
// "" or what failed.
std::string ShareFolder(Device& device, const std::string& path, const std::string& secret,
                        const std::string& content) {
  if (mkdir(path.c_str(), 0755) != 0) return "no directory " + path;
  write_file(path + "/hello.txt", content);
  ApiClient::Answer added = device.api->Ask(
      "POST", "/api/v2/folders", "{\"path\": \"" + path + "\", \"secret\": \"" + secret + "\", \"force\": true}");
  return added.code == 201 ? "" : "the folder was not added: " + added.body;
}

// A link (app form) of the folder, with the query's terms; "" when none was
// made, with the last answer in `said`. A folder not ready yet makes none:
// asked again.
std::string MakeLink(Device& device, const std::string& fid, const std::string& query, std::string* said) {
  std::string link;
  wait_until(
      [&] {
        ApiClient::Answer made =
            device.api->Ask("POST", "/api/v2/folders/" + fid + "/link?linktype=qvsync&timelimit=0&" + query);
        *said = made.body;
        link = made.code == 201 ? TextOf(made.data(), "link") : "";
        return !link.empty();
      },
      60, 500);
  return link;
}

// Adds the link as a folder at `path` through the version-1 API; the
// folder's id, or "" with the answer in `said`.
std::string AddLink(Device& device, const std::string& path, const std::string& link, std::string* said) {
  *said = device.d.Call("method=add_folder&dir=" + std::string(url_encode(path.c_str()).c_str()) +
                        "&link=" + std::string(url_encode(link.c_str()).c_str()));
  BencJson parsed(said->data(), static_cast<int64_t>(said->size()));
  BencEntity* reply = parsed.result().list_at(0);
  if (!reply || !reply->is_dict() || reply->get_int64("error", -1) != 0) return "";
  // Version 1 writes the id as a signed number; version 2 reads it unsigned.
  return std::to_string(static_cast<uint64_t>(reply->get_int64("id", 0)));
}

// The folder's status text, with " (key)" once it holds a folder key.
std::string StatusOf(Device& device, const std::string& id) {
  ApiClient::Answer got = device.api->Ask("GET", "/api/v2/folders/" + id + "/activity");
  if (got.code != 200) return "<" + std::to_string(got.code) + ">";
  const BencEntity* data = got.data();
  const BencEntity* key = data ? data->find("has_key") : nullptr;
  return TextOf(data, "status") + (key && key->to_json_string() == "true" ? " (key)" : "");
}

bool HasKey(Device& device, const std::string& id) {
  const std::string status = StatusOf(device, id);
  return status.size() > 6 && status.compare(status.size() - 6, 6, " (key)") == 0;
}

// Adds a known host to the folder on the device and has the folder use its
// known hosts.
bool AddKnownHost(Device& device, const std::string& fid, uint16_t port) {
  const std::string folder = "/api/v2/folders/" + fid;
  return device.api->Ask("POST", folder + "/knownhosts?host=127.0.0.1&port=" + std::to_string(port)).code == 201 &&
         device.api->Ask("PATCH", folder + "?usehosts=true").code == 200;
}

bool Arrived(const std::string& path, const std::string& content) {
  return wait_until([&] { return read_file(path) == content; }, kLong, 500);
}

// The lines of the text that hold the part (for failure messages).
std::string LinesWith(const std::string& text, const std::string& part) {
  std::string out;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    out += text.substr(begin, text.find('\n', at) - begin) + "\n";
  }
  return out;
}

// The invitation key a link carries.
std::string InviteKeyOf(const std::string& link) { return ShareLink(qstring(link.c_str())).invite_key().c_str(); }

// A push-proxy service on loopback that holds the invited side's questions
// for the inviting side and hands back the inviting side's answers: the
// invited side's "get_access.php" leaves its question and takes the answer
// kept for it (an empty dictionary while there is none), the inviting side's
// "get_pending_requests.php" takes the questions of its invitation, and its
// "approve_request.php" leaves an answer.
class PushProxyStub {
 public:
  PushProxyStub() : server_([this](const std::string& request, int) { return Answer(request); }) {}

  uint16_t port() const { return server_.port; }
  // Approvals the invited side took.
  int approvals_taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return approvals_taken_;
  }
  int polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }
  // The identity ids the inviting side answered.
  std::vector<std::string> answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

 private:
  static std::string Bytes(const std::string& hex) {
    Vector<uint8_t> out;
    hex_decode(hex.c_str(), out);
    return std::string(reinterpret_cast<const char*>(out.begin()), size_t(out.size()));
  }

  std::string Answer(const std::string& request) {
    const std::string line = request.substr(0, request.find(" HTTP/1.1"));
    const std::string invite = FormField(request, "invite");
    std::lock_guard<std::mutex> lock(mutex_);
    std::string body;
    if (line == "POST /get_access.php") {
      // The invited side's id is escaped once more than the form escapes it.
      qstring id(FormField(request, "identity_id").c_str());
      url_decode_string(id);
      const std::string key = invite + "/" + id.c_str();
      auto kept = answers_.find(key);
      body = kept == answers_.end() ? "de" : kept->second;
      if (contains(body, "6:status8:approved")) approvals_taken_++;
      // A question already decided is not asked again.
      if (!contains(body, "1:m6:access"))
        questions_[invite][id.c_str()] = "d8:identity" + Bytes(FormField(request, "identity")) + "1:m10:get_accesse";
    } else if (line == "POST /get_pending_requests.php") {
      polls_++;
      body = "l";
      for (const auto& [id, question] : questions_[invite]) body += question;
      body += "e";
    } else if (line == "POST /approve_request.php") {
      const std::string id = FormField(request, "identity_id");
      answers_[invite + "/" + id] = Bytes(FormField(request, "reply"));
      answered_.push_back(id);
      // A decided question is not asked again.
      if (FormField(request, "m") == "access") questions_[invite].erase(id);
    }
    return httpsrv::answer("200 OK", "", body);
  }

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> questions_;  // invite -> id -> question
  std::map<std::string, std::string> answers_;                           // "invite/id" -> answer
  std::vector<std::string> answered_;
  int approvals_taken_ = 0;
  int polls_ = 0;
  httpsrv::Server server_;  // last: stops before the members it reads go
};

class ShareLinkReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
  }
  void TearDown() override { StopAll(); }
  bool Start(Device& device) { return device.Start(dir); }
  // Alice's and Bob's devices with identities of their own, both started;
  // their folders know each other's address only when asked.
  void StartPair(bool known_hosts, const std::string& extra = "") {
    ports[0] = sync_pair::free_port();
    ports[1] = sync_pair::free_port();
    using Ports = std::vector<uint16_t>;
    ASSERT_TRUE(Configure(dir, alice, "a", ports[0], known_hosts ? Ports{ports[1]} : Ports{}, extra));
    ASSERT_TRUE(Configure(dir, bob, "b", ports[1], known_hosts ? Ports{ports[0]} : Ports{}, extra));
    ASSERT_TRUE(MakeIdentity(dir, alice, "alice"));
    ASSERT_TRUE(MakeIdentity(dir, bob, "bob"));
    ASSERT_TRUE(Start(alice)) << alice.Stderr();
    ASSERT_TRUE(Start(bob)) << bob.Stderr();
    bob_id = IdentityOf(bob);
    ASSERT_FALSE(bob_id.empty());
  }
  std::string IdentityOf(Device& device) { return user_devices::member(device.d.Call("method=get_identity"), "id"); }
  // Ends every device that runs, so that their logs are whole.
  void StopAll() {
    for (Device* d : {&alice, &alice2, &bob})
      if (d->d.daemon) {
        EXPECT_EQ(d->Stop(), 0) << d->d.storage;
      }
  }
  // The log lines of every device that hold the invitation key of a link
  // (a secret: there should be none). Read once the devices have ended.
  std::string KeyLines(const std::string& link) {
    const std::string key = InviteKeyOf(link);
    if (key.empty()) return "<no invitation key>";
    std::string out;
    for (Device* d : {&alice, &alice2, &bob}) {
      if (d->d.daemon) out += d->d.storage + " still runs: its log is not whole\n";
      out += LinesWith(d->d.Log(), key);
    }
    return out;
  }

  TempDir dir;
  // Alice's device, her second device (one test), Bob's device.
  Device alice, alice2, bob;
  uint16_t ports[2] = {0, 0};  // Alice's and Bob's peer ports (StartPair)
  std::string bob_id;          // Bob's identity id (StartPair)
};

// Neither device knows the other's address and neither searches the local
// network or asks a tracker or relay: Bob's request and Alice's answer
// travel only through the push proxy. The folder syncs once the devices
// learn each other's address.
TEST_F(ShareLinkReachTest, DevicesThatCannotMeetAreJoinedThroughThePushProxy) {
  PushProxyStub proxy;
  ASSERT_NE(proxy.port(), 0);
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string extra = ", \"invite_push_proxy_server\": \"http://" + at +
                            "/\", \"folder_config\": {\"mobile_push_proxies\": [{\"addr\": \"" + at + "\"}]}";
  ASSERT_NO_FATAL_FAILURE(StartPair(false, extra));

  const std::string secret = fresh_secret();
  const std::string fid = share_id_hex(secret);
  ASSERT_EQ(ShareFolder(alice, dir / "photos", secret, "through the proxy"), "");
  std::string said;
  const std::string link = MakeLink(alice, fid, "permissions=3", &said);
  ASSERT_FALSE(link.empty()) << said;
  const std::string id = AddLink(bob, dir / "received", link, &said);
  ASSERT_FALSE(id.empty()) << said;

  EXPECT_TRUE(wait_until([&] { return HasKey(bob, id); }, kLong, 500))
      << StatusOf(bob, id) << bob.d.Call("method=get_folders");
  EXPECT_GE(proxy.polls(), 1);
  EXPECT_EQ(proxy.answered(), std::vector<std::string>{bob_id});
  EXPECT_EQ(proxy.approvals_taken(), 1);

  // Only now the folders learn where the other device is.
  ASSERT_TRUE(AddKnownHost(alice, fid, ports[1]));
  ASSERT_TRUE(AddKnownHost(bob, fid, ports[0]));
  EXPECT_TRUE(Arrived(dir / "received/hello.txt", "through the proxy"));

  StopAll();
  EXPECT_EQ(KeyLines(link), "");
}

// Bob's device restarts while its folders wait, and each request goes on
// where it was: one the inviting device holds until Alice decides, and one
// made while the inviting device was stopped.
TEST_F(ShareLinkReachTest, ARestartWhileWaitingResumesTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartPair(true));

  struct Row {
    const char* what;
    const char* terms;     // of the link
    bool inviter_stopped;  // while Bob adds the link
    const char* waiting;   // Bob's folder's status before and after the restart
    // filled in as the test goes
    std::string secret, link, id;
  };
  std::vector<Row> rows = {
      {"pending Alice's decision",
       "permissions=3&askapproval=2",
       false,
       "Pending receipt of master secret",
       {},
       {},
       {}},
      {"the inviting device stopped", "permissions=3", true, "Waiting for connection", {}, {}, {}},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    Row& r = rows[i];
    SCOPED_TRACE(r.what);
    r.secret = fresh_secret();
    ASSERT_EQ(ShareFolder(alice, dir / ("shared-" + std::to_string(i)), r.secret, r.what), "");
    std::string said;
    r.link = MakeLink(alice, share_id_hex(r.secret), r.terms, &said);
    ASSERT_FALSE(r.link.empty()) << said;
  }
  for (size_t i = 0; i < rows.size(); i++) {
    Row& r = rows[i];
    SCOPED_TRACE(r.what);
    if (r.inviter_stopped && alice.d.daemon) {
      ASSERT_EQ(alice.Stop(), 0);
    }
    std::string said;
    r.id = AddLink(bob, dir / ("received-" + std::to_string(i)), r.link, &said);
    ASSERT_FALSE(r.id.empty()) << said;
    EXPECT_TRUE(wait_until([&] { return StatusOf(bob, r.id) == r.waiting; }, kLong, 500)) << StatusOf(bob, r.id);
    if (!r.inviter_stopped) {
      // Alice's device holds the request undecided.
      EXPECT_TRUE(wait_until(
          [&] {
            ApiClient::Answer listed =
                alice.api->Ask("GET", "/api/v2/folders/" + share_id_hex(r.secret) + "/accessrequests");
            return contains(listed.body, bob_id);
          },
          kLong, 500));
    }
  }

  ASSERT_EQ(bob.Stop(), 0);
  ASSERT_TRUE(Start(bob)) << bob.Stderr();
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(wait_until([&] { return StatusOf(bob, r.id) == r.waiting; }, kLong, 500)) << StatusOf(bob, r.id);
  }

  ASSERT_TRUE(Start(alice)) << alice.Stderr();
  for (Row& r : rows) {
    if (r.inviter_stopped) continue;
    SCOPED_TRACE(r.what);
    ApiClient::Answer decided = alice.api->Ask(
        "PATCH", "/api/v2/folders/" + share_id_hex(r.secret) + "/accessrequests/" + bob_id + "?status=3");
    EXPECT_EQ(decided.code, 200) << decided.body;
  }
  for (size_t i = 0; i < rows.size(); i++) {
    Row& r = rows[i];
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(wait_until([&] { return HasKey(bob, r.id); }, kLong, 500)) << StatusOf(bob, r.id);
    EXPECT_TRUE(Arrived(dir / ("received-" + std::to_string(i) + "/hello.txt"), r.what));
  }
  StopAll();
  for (const Row& r : rows) EXPECT_EQ(KeyLines(r.link), "") << r.what;
}

// Alice has two devices; a link without a limit made on the first is kept
// in her records, so the second answers it while the first is stopped, and
// the folder reaches Bob from the second. The second device takes the
// invitation with the folder when the link is older than the device's copy
// of the folder, and from the changed record when it is newer.
TEST_F(ShareLinkReachTest, AnotherDeviceOfTheInviterAnswersWhileTheFirstIsStopped) {
  const uint16_t three[3] = {sync_pair::free_port(), sync_pair::free_port(), sync_pair::free_port()};
  ASSERT_TRUE(Configure(dir, alice, "a", three[0], {three[1], three[2]}));
  ASSERT_TRUE(Configure(dir, alice2, "a2", three[1], {three[0], three[2]}));
  ASSERT_TRUE(Configure(dir, bob, "b", three[2], {three[0], three[1]}));
  ASSERT_TRUE(MakeIdentity(dir, alice, "alice"));
  ASSERT_TRUE(MakeIdentity(dir, bob, "bob"));
  ASSERT_TRUE(Start(alice)) << alice.Stderr();
  ASSERT_TRUE(Start(alice2)) << alice2.Stderr();
  ASSERT_TRUE(Start(bob)) << bob.Stderr();

  struct Row {
    const char* what;
    const char* name;           // of the folder
    bool before_second_device;  // the link is made before the second device joins
    std::string link;           // filled in as the test goes
  };
  std::vector<Row> rows = {
      {"a link older than the second device's folder", "early", true, {}},
      {"a link made after the second device has the folder", "late", false, {}},
  };
  std::string said;
  auto share = [&](Row& r) {
    const std::string secret = fresh_secret();
    ASSERT_EQ(ShareFolder(alice, dir / r.name, secret, r.what), "");
    r.link = MakeLink(alice, share_id_hex(secret), "permissions=3&clicklimit=0", &said);
    ASSERT_FALSE(r.link.empty()) << said;
  };
  for (Row& r : rows)
    if (r.before_second_device) {
      ASSERT_NO_FATAL_FAILURE(share(r));
    }

  // The second device takes Alice's identity and adds her folders below a
  // storage path of its own.
  const std::string alice_id = IdentityOf(alice);
  const std::string devices = alice.d.Call("method=get_my_devices");
  BencJson reply(devices.data(), static_cast<int64_t>(devices.size()));
  const std::string master = TextOf(reply.result().list_at(0), "secret");  // not a folder's
  ASSERT_EQ(master.size(), 33u);
  ASSERT_EQ(alice2.d.Call("method=connect_my_devices&secret=" + master), "{ \"error\": 0 }");
  ASSERT_TRUE(wait_until([&] { return IdentityOf(alice2) == alice_id; }, kLong, 500));
  const std::string store = dir / "a2-folders";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(alice2.d.Call("method=set_my_devices&sync_level=2&storage_path=" + store), "{ \"error\": 0 }");

  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.before_second_device) {
      ASSERT_TRUE(Arrived(store + "/" + rows[0].name + "/hello.txt", rows[0].what));
      ASSERT_NO_FATAL_FAILURE(share(r));
    }
    ASSERT_TRUE(Arrived(store + "/" + r.name + "/hello.txt", r.what));
    // The second device holds the invitation (kept in its state file).
    const std::string key = InviteKeyOf(r.link);
    EXPECT_TRUE(wait_until(
        [&] {
          BencEntity state;
          if (!load_state(alice2.d.storage + "/sync.dat", &state)) return false;
          CharBuffer bytes;
          state.serialize_to(bytes);
          return contains(std::string(bytes.begin(), size_t(bytes.size())), key);
        },
        kLong, 500));
  }

  ASSERT_EQ(alice.Stop(), 0);
  std::vector<std::string> ids;
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    ids.push_back(AddLink(bob, dir / ("received-" + std::string(r.name)), r.link, &said));
    ASSERT_FALSE(ids.back().empty()) << said;
  }
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(wait_until([&] { return HasKey(bob, ids[i]); }, kLong, 500)) << StatusOf(bob, ids[i]);
    EXPECT_TRUE(Arrived(dir / ("received-" + std::string(r.name) + "/hello.txt"), r.what));
  }
  StopAll();
  for (const Row& r : rows) EXPECT_EQ(KeyLines(r.link), "") << r.what;
}

}  // namespace
