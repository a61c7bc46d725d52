// Managed folders between real daemons on 127.0.0.1 (folders made and
// shared by the tests' tool while the daemons are stopped). Two devices of
// one user: a managed folder made on A reaches B through the master folder,
// and the two keep it alike over TLS tunnels in both directions, also after
// both restart. Two users: the owner lets the other in read-only, as an
// invitation will; the other receives the folder and its edits are not
// taken, until the owner lets it write; when the owner revokes its access,
// its folder says so.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/daemon/daemon_support.h"
#include "tests/daemon/user_devices.h"

namespace {

using namespace user_devices;

// The id of the folder at `path` in a version-1 "get_folders" reply ("" when
// not listed).
std::string FolderId(const std::string& folders, const std::string& path) {
  const size_t at = folders.find("\"dir\": \"" + path + "\"");
  if (at == std::string::npos) return "";
  const size_t begin = folders.rfind('{', at), end = folders.find('}', at);
  const std::string dict = folders.substr(begin, end - begin);
  const size_t id = dict.find("\"id\": ");
  if (id == std::string::npos) return "";
  return dict.substr(id + 6, dict.find_first_of(",}\n", id + 6) - (id + 6));
}

// The kinds of encryption of the tunnels a folder's discovery got ("TLS",
// "SRP", "SRP TLS" or "" for none), from its "Got tunnel" log lines.
std::string TunnelKinds(const std::string& log, const std::string& discovery_tag) {
  bool tls = false, srp = false;
  const std::string tag = "PD[" + discovery_tag + "] ";
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (!contains(line, "Got tunnel")) continue;
    tls = tls || contains(line, "enc: TLS");
    srp = srp || contains(line, "enc: SRP");
  }
  return std::string(srp ? "SRP" : "") + (srp && tls ? " " : "") + (tls ? "TLS" : "");
}

// Two configured daemons, not started.
class ManagedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(configure(dir, devices));
  }
  TempDir dir;
  UserDevice devices[2];
  UserDevice& a = devices[0];
  UserDevice& b = devices[1];
};

TEST_F(ManagedDaemonTest, AUsersManagedFolderReachesTheOtherDeviceAndSyncsOverTls) {
  const std::string store = dir / "store-b";
  ASSERT_EQ(join(dir, devices, store), "");

  // The folder is made while A is stopped; its files come after.
  ASSERT_EQ(a.Stop(), 0);
  const std::string shared = dir / "shared";
  ManagedFolder made;
  std::string error;
  ASSERT_TRUE(make_managed_folder(a.storage, shared, &made, &error)) << error;
  write_file(shared + "/from-a.txt", "made on A\n");
  write_file(shared + "/data.bin", sync_pair::random_bytes(300000, 11));
  const size_t b_from = b.Log().size();
  ASSERT_TRUE(a.Start(dir));

  const std::string on_b = store + "/shared";
  EXPECT_EQ(sync_pair::wait_converged(shared, on_b, 180), "") << b.Log().substr(b_from);
  write_file(on_b + "/from-b.txt", "made on B\n");
  EXPECT_EQ(sync_pair::wait_converged(shared, on_b, 120), "");
  EXPECT_EQ(read_file(shared + "/from-b.txt"), "made on B\n");
  // The folder's tunnels are TLS tunnels (the master folder's are SRP's).
  EXPECT_TRUE(
      b.WaitForLog([&](const std::string& log) { return !TunnelKinds(log, made.discovery_tag).empty(); }, b_from));
  EXPECT_EQ(TunnelKinds(b.Log().substr(b_from), made.discovery_tag), "TLS");

  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  ASSERT_TRUE(a.Start(dir));
  ASSERT_TRUE(b.Start(dir));
  write_file(shared + "/after.txt", "after the restart\n");
  write_file(on_b + "/after-b.txt", "B after the restart\n");
  EXPECT_EQ(sync_pair::wait_converged(shared, on_b, 120), "");
  EXPECT_FALSE(std::filesystem::exists(store + "/shared (1)"));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

TEST_F(ManagedDaemonTest, AnotherUserReadsThenWritesAsTheOwnerAllowsUntilRevoked) {
  for (int i = 0; i < 2; i++) {
    Daemon made(dir, {"--config", devices[i].conf, "--identity", i == 0 ? "alice" : "bob"});
    ASSERT_EQ(made.Wait(120), 0) << made.Stderr();
  }
  const std::string on_a = dir / "owned", on_b = dir / "received", grant = dir / "grant";
  ManagedFolder made;
  std::string error;
  ASSERT_TRUE(make_managed_folder(a.storage, on_a, &made, &error)) << error;
  write_file(on_a + "/from-a.txt", "made on A\n");
  write_file(on_a + "/data.bin", sync_pair::random_bytes(200000, 5));
  ASSERT_EQ(managed_folder_tool("invite " + a.storage + " " + on_a + " " + b.storage + " " + grant), "");
  ASSERT_EQ(managed_folder_tool("join " + b.storage + " " + on_b + " " + grant), "");
  ASSERT_TRUE(a.Start(dir));
  ASSERT_TRUE(b.Start(dir));
  EXPECT_EQ(sync_pair::wait_converged(on_a, on_b, 180), "") << b.Log();
  EXPECT_TRUE(b.WaitForLog([&](const std::string& log) { return !TunnelKinds(log, made.discovery_tag).empty(); }));
  EXPECT_EQ(TunnelKinds(b.Log(), made.discovery_tag), "TLS");

  // B changes a file and adds one; A goes on sending its own changes, and
  // takes neither of B's.
  write_file(on_b + "/from-a.txt", "changed on B\n");
  write_file(on_b + "/from-b.txt", "made on B\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  write_file(on_a + "/later.txt", "later on A\n");
  EXPECT_TRUE(wait_until([&] { return slurp_file(on_b + "/later.txt") == "later on A\n"; }, 120));
  EXPECT_FALSE(wait_until(
      [&] {
        return slurp_file(on_a + "/from-a.txt") != "made on A\n" || access((on_a + "/from-b.txt").c_str(), F_OK) == 0;
      },
      10));

  // A raises B to read-write: what B writes now reaches A.
  const std::string bob = member(b.Call("method=get_identity"), "id");
  const std::string id = FolderId(a.Call("method=get_folders"), on_a);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a.Call("method=set_user_prefs&id=" + id + "&userid=" + bob + "&access=3"), "{ \"error\": 0 }");
  EXPECT_TRUE(wait_until(
      [&] {
        write_file(on_b + "/written.txt", "written by B\n");
        return slurp_file(on_a + "/written.txt") == "written by B\n";
      },
      120, 3000));

  // A takes B's access away: B's connections are refused, and B's folder
  // says its access was revoked.
  EXPECT_EQ(a.Call("method=set_user_prefs&id=" + id + "&userid=" + bob + "&access=1"), "{ \"error\": 0 }");
  EXPECT_TRUE(wait_until([&] { return contains(b.Call("method=get_folders"), "\"error\": 111"); }, 180, 1000))
      << b.Call("method=get_folders");
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

}  // namespace
