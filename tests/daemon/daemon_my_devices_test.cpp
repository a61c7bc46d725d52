// Two daemons of one user on 127.0.0.1, each with the other as its only known
// host and no search of the local network: A makes its identity with
// "--identity", B joins with A's master key through the version-1 API. B
// takes A's identity, and a folder added on A appears on B below B's folders
// storage path with A's files (only listed while B's default sync level adds
// nothing, until B connects it); a folder added on B reaches A; B renames A
// and A takes the name; folders A removes from all devices leave B; shared
// storage set on A reads the same on B; after both restart nothing has
// changed.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/BencJson.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"
#include "tests/daemon/web_port.h"

namespace {

// One daemon with its storage, configuration and version-1 session.
struct Side {
  std::string storage, conf, jar, port, token;
  std::unique_ptr<Daemon> daemon;

  bool Start(const TempDir& dir) {
    size_t from = read_file(storage + "/sync.log").size();
    daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", conf});
    if (!wait_for_text(storage + "/sync.log", "Core is up", from) || !wait_for_file(storage + "/http.port", 20))
      return false;
    port = read_file(storage + "/http.port");
    std::string got =
        run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + port + "/api/v2/token'");
    size_t at = got.find("\"token\": \"");
    if (at == std::string::npos) return false;
    token = got.substr(at + 10, 64);
    return true;
  }
  std::string Call(const std::string& query) const {
    return run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + port + "/api?" + query +
               "&token=" + token + "'");
  }
  void Stop() {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(30), 0) << daemon->Stderr();
    daemon.reset();
  }
};

// The text of a string member of a reply ("" when absent).
std::string Member(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  return body.substr(at, body.find('"', at) - at);
}

// A reply read as JSON (an empty value when it is not JSON).
BencEntity Json(const std::string& body) {
  BencJson parsed(body.data(), static_cast<int64_t>(body.size()));
  BencEntity* doc = parsed.result().list_at(0);
  return doc ? *doc : BencEntity();
}

// Whether the side runs a folder with this id.
bool Runs(const Side& s, int64_t id) {
  BencEntity list = Json(s.Call("method=get_folders"));
  for (int64_t i = 0; list.is_list() && i < list.list_size(); i++)
    if (list.list_at(i)->get_int64("id", 0) == id) return true;
  return false;
}

// The folder mode the side's master folder holds for a device and folder, as
// "mode/added"; "" when there is none.
std::string ModeOf(const Side& s, const std::string& peer, int64_t id) {
  BencEntity reply = Json(s.Call("method=get_my_devices"));
  BencEntity* devices = reply.is_dict() ? reply.find("devices") : nullptr;
  for (int64_t i = 0; devices && devices->is_list() && i < devices->list_size(); i++) {
    BencEntity* d = devices->list_at(i);
    if (text_of(*d, "peerid") != peer) continue;
    BencEntity* modes = d->find("folder_modes");
    for (int64_t j = 0; modes && modes->is_list() && j < modes->list_size(); j++)
      if (BencEntity* m = modes->list_at(j); m->get_int64("id", 0) == id)
        return std::to_string(m->get_int64("mode", -1)) + "/" + std::to_string(m->get_int64("added", -1));
  }
  return "";
}

// The status of the side's record of a folder (1: removed from all devices);
// -1 when it has none.
int64_t RecordStatus(const Side& s, int64_t id) {
  BencEntity reply = Json(s.Call("method=get_my_devices"));
  BencEntity* folders = reply.is_dict() ? reply.find("folders") : nullptr;
  for (int64_t i = 0; folders && folders->is_list() && i < folders->list_size(); i++)
    if (folders->list_at(i)->get_int64("id", 0) == id) return folders->list_at(i)->get_int64("status", -1);
  return -1;
}

TEST(MyDevicesDaemonTest, ASecondDeviceJoinsAndReceivesTheUsersFolders) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const uint16_t ports[2] = {sync_pair::free_port(), sync_pair::free_port()};
  Side sides[2];
  for (int i = 0; i < 2; i++) {
    Side& s = sides[i];
    s.storage = dir / (i == 0 ? "a" : "b");
    s.conf = dir / (i == 0 ? "a.conf" : "b.conf");
    s.jar = dir / (i == 0 ? "a.jar" : "b.jar");
    ASSERT_EQ(mkdir(s.storage.c_str(), 0700), 0);
    const std::string extra = ", \"listening_port\": " + std::to_string(ports[i]) +
                              ", \"folder_defaults.known_hosts\": \"127.0.0.1:" + std::to_string(ports[1 - i]) +
                              "\", \"folder_defaults.use_lan_broadcast\": false, \"folder_defaults.use_relay\": "
                              "false, \"folder_defaults.use_tracker\": false";
    write_file(s.conf, daemon_config(s.storage, i == 0 ? "dev-a" : "dev-b", extra, kLoopbackOnly, kCredentials));
  }
  Side& a = sides[0];
  Side& b = sides[1];
  {
    Daemon made(dir, {"--config", a.conf, "--identity", "alice"});
    ASSERT_EQ(made.Wait(120), 0) << made.Stderr();
  }
  ASSERT_TRUE(a.Start(dir)) << a.daemon->Stderr();
  ASSERT_TRUE(b.Start(dir)) << b.daemon->Stderr();

  const std::string alice = Member(a.Call("method=get_identity"), "id");
  ASSERT_FALSE(alice.empty());
  const std::string key = Member(a.Call("method=get_my_devices"), "secret");
  ASSERT_EQ(key.size(), 33u);
  EXPECT_EQ(b.Call("method=connect_my_devices&secret=" + key), "{ \"error\": 0 }");

  // 1. B waits, then holds A's identity.
  EXPECT_TRUE(eventually([&] { return Member(b.Call("method=get_identity"), "id") == alice; }, 120, 500))
      << read_file(b.storage + "/sync.log").substr(0, 4000);

  // 2. A folder added on A appears on B, with A's files.
  const std::string store = dir / "store-b";
  const std::string photos = dir / "photos";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(photos.c_str(), 0755), 0);
  write_file(photos + "/hi.txt", "hello\n");
  write_file(photos + "/data.bin", sync_pair::random_bytes(50000, 7));
  EXPECT_EQ(b.Call("method=set_my_devices&sync_level=2&storage_path=" + store), "{ \"error\": 0 }");
  const int64_t photos_id = Json(a.Call("method=add_folder&force=1&dir=" + photos)).get_int64("id", 0);
  ASSERT_NE(photos_id, 0);
  EXPECT_EQ(sync_pair::wait_converged(photos, store + "/photos", 180), "");

  // 3. A folder added on B appears on A.
  const std::string store_a = dir / "store-a";
  const std::string notes = dir / "notes";
  ASSERT_EQ(mkdir(store_a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(notes.c_str(), 0755), 0);
  write_file(notes + "/n.txt", "from B\n");
  EXPECT_EQ(a.Call("method=set_my_devices&sync_level=2&storage_path=" + store_a), "{ \"error\": 0 }");
  EXPECT_NE(b.Call("method=add_folder&force=1&dir=" + notes).find("\"error\": 0"), std::string::npos);
  EXPECT_EQ(sync_pair::wait_converged(notes, store_a + "/notes", 180), "");

  // 2, with a default sync level that adds nothing: B lists the folder and
  // notes it as not added, but makes no folder of it; connecting the record
  // through the version-2 API brings A's files.
  const std::string docs = dir / "docs";
  ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
  write_file(docs + "/d.txt", "a document\n");
  const std::string peer_a = Member(a.Call("method=get_peerid"), "peerid");
  const std::string peer_b = Member(b.Call("method=get_peerid"), "peerid");
  EXPECT_EQ(b.Call("method=set_my_devices&sync_level=0"), "{ \"error\": 0 }");
  const int64_t docs_id = Json(a.Call("method=add_folder&force=1&dir=" + docs)).get_int64("id", 0);
  ASSERT_NE(docs_id, 0);
  EXPECT_TRUE(eventually([&] { return ModeOf(b, peer_b, docs_id) == "0/0"; }, 120, 500))
      << b.Call("method=get_my_devices");
  EXPECT_EQ(RecordStatus(b, docs_id), 0);
  EXPECT_FALSE(Runs(b, docs_id));
  EXPECT_FALSE(std::filesystem::exists(store + "/docs"));
  ApiClient v2_a(a.storage, a.jar + "2"), v2_b(b.storage, b.jar + "2");
  ASSERT_TRUE(v2_a.Connect() && v2_b.Connect());
  const std::string docs_route = "/api/v2/folders/" + std::to_string(static_cast<uint64_t>(docs_id));
  ApiClient::Answer connected = v2_b.Ask("PATCH", docs_route + "?synclevel=2");
  EXPECT_EQ(connected.code, 200) << connected.body;
  EXPECT_TRUE(Runs(b, docs_id));
  EXPECT_EQ(sync_pair::wait_converged(docs, store + "/docs", 120), "");

  // 4. B renames A's device, and A takes the name.
  EXPECT_EQ(b.Call("method=set_remote_device_name&peerid=" + peer_a + "&name=alice-laptop"), "{ \"error\": 0 }");
  EXPECT_TRUE(eventually([&] { return Member(a.Call("method=get_prefs"), "device_name") == "alice-laptop"; }, 120, 500))
      << a.Call("method=get_prefs");

  // 5. Folders removed from all devices on A leave B, their files kept: one
  // A runs (version 1), one A only holds as a record after leaving it itself
  // (version 2).
  EXPECT_EQ(a.Call("method=remove_folder&id=" + std::to_string(photos_id) + "&from_all=1"), "{ \"error\": 0 }");
  ApiClient::Answer left = v2_a.Ask("PATCH", docs_route + "?synclevel=0");
  EXPECT_EQ(left.code, 200) << left.body;
  EXPECT_FALSE(Runs(a, docs_id));
  ApiClient::Answer deleted = v2_a.Ask("DELETE", docs_route);
  EXPECT_EQ(deleted.code, 204) << deleted.body;
  EXPECT_EQ(RecordStatus(a, docs_id), 1);
  EXPECT_TRUE(eventually([&] { return !Runs(b, photos_id) && !Runs(b, docs_id); }, 120, 500))
      << b.Call("method=get_folders");
  EXPECT_EQ(RecordStatus(b, photos_id), 1);
  EXPECT_EQ(RecordStatus(b, docs_id), 1);
  EXPECT_TRUE(std::filesystem::exists(store + "/photos/hi.txt"));
  EXPECT_TRUE(std::filesystem::exists(store + "/docs/d.txt"));

  // 6. Shared storage set on A reads the same on B.
  EXPECT_EQ(a.Call("method=set_local_storage&data=%7B%22theme%22%3A%22dark%22%7D"), "{ \"error\": 0 }");
  EXPECT_TRUE(eventually(
      [&] { return b.Call("method=get_local_storage").find("\"theme\": \"dark\"") != std::string::npos; }, 120, 500))
      << b.Call("method=get_local_storage");

  // 7. After both restart, nothing has changed.
  a.Stop();
  b.Stop();
  ASSERT_TRUE(a.Start(dir));
  ASSERT_TRUE(b.Start(dir));
  EXPECT_EQ(Member(b.Call("method=get_identity"), "id"), alice);
  const std::string devices = b.Call("method=get_my_devices");
  EXPECT_NE(devices.find("\"name\": \"photos\""), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"name\": \"notes\""), std::string::npos) << devices;
  EXPECT_NE(b.Call("method=get_local_storage").find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_EQ(sync_pair::wait_converged(notes, store_a + "/notes", 60), "");
  EXPECT_FALSE(std::filesystem::exists(store_a + "/notes (1)"));
  EXPECT_FALSE(Runs(a, photos_id) || Runs(b, photos_id) || Runs(a, docs_id) || Runs(b, docs_id));
  EXPECT_FALSE(std::filesystem::exists(store + "/photos (1)"));
  a.Stop();
  b.Stop();
}

}  // namespace
