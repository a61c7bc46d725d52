// A folder's known hosts and peers through the developer API, on two real
// daemons: known hosts added once, ports out of range refused, indexes that
// shift after a removal, clearing answered with no body; the other device
// listed online and direct, found by its hexadecimal and its Base32 id; the
// queue of files between the two, cut at "max", while the other device
// (selective) lacks them.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "foundation/codecs.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

// Indexes of the two daemons of the pair, used both for `api` and for the pair's per-side calls
// such as `Port`, `Stop` and `Log`.
constexpr int kA = 0, kB = 1;

// Each side of the pair gets its own API client; a side's client stays null until `StartSide`
// brings it up.
class ApiPeersTest : public PairTest {
 protected:
  bool StartSide(int side) {
    // Each side keeps its own cookie jar ("jar0", "jar1"), so the two clients hold separate
    // sessions and tokens.
    api[side] = StartWithApi(*pair, side, dir / ("jar" + std::to_string(side)));
    return api[side] != nullptr;
  }
  // The folder is addressed by the hexadecimal share id of the pair's secret, so both sides name
  // the same folder.
  std::string Folder() const { return "/api/v2/folders/" + share_id_hex(secret); }
  // Tails of both logs, labelled by side, appended to failure messages.
  std::string Logs() const { return "---- A\n" + tail(pair->Log(kA)) + "---- B\n" + tail(pair->Log(kB)); }
  // "host:port" of every known host, in order.
  std::string Hosts(ApiClient& a) {
    // Returns "" when the answer has no data or no "hosts" list, so an empty list and a failed
    // request read alike.
    ApiClient::Answer got = a.Ask("GET", Folder() + "/knownhosts");
    const BencEntity* list = got.data() ? got.data()->find("hosts") : nullptr;
    std::string out;
    for (int64_t i = 0; list && i < list->list_size(); i++) {
      const BencEntity* h = list->list_at(i);
      // Each host's "id" must equal its place in the list; a mismatch returns a marker string, so
      // the removal test below also checks that indexes shift.
      if (member(h, "id") != std::to_string(i)) return "bad id in " + got.body;
      std::string host = member(h, "host");
      // The host member comes back as quoted JSON text, so the first and last characters are
      // dropped: "\"example.org\"" becomes example.org.
      out += (out.empty() ? "" : " ") + host.substr(1, host.size() - 2) + ":" + member(h, "port");
    }
    return out;
  }

  std::unique_ptr<ApiClient> api[2];
};

}  // namespace

TEST_F(ApiPeersTest, KnownHosts) {
  // The web UI settings must be set before the side starts, since `StartWithApi` reaches the API
  // through them.
  pair->SetWebui(kA, kApiWebui);
  ASSERT_TRUE(StartSide(kA)) << Logs();
  ApiClient& a = *api[kA];
  // Before any addition, the only known host is B on loopback at its own port.
  const std::string b = "127.0.0.1:" + std::to_string(pair->Port(kB));
  EXPECT_EQ(Hosts(a), b);

  // A host and port pair is refused only when repeated exactly; ports 0, -1 and 70000 are all
  // refused, and a host that keeps a bracket after decoding is refused.
  check_ask_rows(a, "POST", Folder() + "/knownhosts?",
                 {
                     {"a new host", "host=example.org&port=5000", 201, ""},
                     {"the same host again", "host=example.org&port=5000", 400,
                      "'known host' with 'host example.org port 5000' already exists"},
                     {"the same host on another port", "host=example.org&port=5001", 201, ""},
                     {"port 0", "host=h0&port=0", 400, "invalid value submitted for 'port' parameter"},
                     {"port 70000", "host=h1&port=70000", 400, "invalid value submitted for 'port' parameter"},
                     {"port -1", "host=h2&port=-1", 400, "invalid value submitted for 'port' parameter"},
                     {"a host that keeps a bracket", "host=%5B%5B%5D%5D&port=5002", 400,
                      "invalid value submitted for 'host' parameter"},
                     {"no host", "port=5002", 400, "command requires 'host' parameter"},
                 });
  // The hosts that were added follow B, in the order they were added.
  EXPECT_EQ(Hosts(a), b + " example.org:5000 example.org:5001");

  // Indexes are places in the list: after removing 0, the former 1 is 0.
  ApiClient::Answer got = a.Ask("DELETE", Folder() + "/knownhosts/0");
  EXPECT_EQ(got.code, 204);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(Hosts(a), "example.org:5000 example.org:5001");
  // With two hosts left only indexes 0 and 1 exist, so 2 is not found, while an index that is no
  // number gets a different message.
  EXPECT_EQ(a.Ask("DELETE", Folder() + "/knownhosts/2").message(), "Unable to delete known host:  Not found");
  EXPECT_EQ(a.Ask("DELETE", Folder() + "/knownhosts/abc").message(), "Folder host not found");
  EXPECT_EQ(a.Ask("DELETE", Folder() + "/knownhosts/-1").code, 404);
  // Deleting the list itself clears every host, again with 204 and no body.
  got = a.Ask("DELETE", Folder() + "/knownhosts");
  EXPECT_EQ(got.code, 204);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(Hosts(a), "");
  // A folder id that no folder has answers 404 with error 9.
  got = a.Ask("GET", "/api/v2/folders/123456/knownhosts");
  EXPECT_EQ(got.code, 404);
  EXPECT_EQ(got.error(), 9);
}

TEST_F(ApiPeersTest, PeersAndTheirQueue) {
  pair->SetWebui(kA, kApiWebui);
  pair->SetWebui(kB, kApiWebui);
  // B keeps only the files it selects: A's files stay queued for it.
  const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/tests/selective_state";
  // B must run once so that its storage and folder exist, and must be stopped before the tool
  // rewrites its state; the order of these three steps matters.
  ASSERT_TRUE(StartSide(kB)) << Logs();
  ASSERT_EQ(pair->Stop(kB, SIGTERM, 60), 0);
  ASSERT_EQ(system((tool + " '" + pair->Storage(kB) + "' '" + pair->Folder(kB) + "' 1").c_str()), 0);
  // Five 20000-byte files, each seeded by its index, go into A's folder while both sides are down,
  // so A finds them when it starts.
  for (int i = 0; i < 5; i++) write_file(A("f" + std::to_string(i) + ".bin"), sync_pair::random_bytes(20000, i));
  ASSERT_TRUE(StartSide(kA) && StartSide(kB)) << Logs();
  ApiClient& a = *api[kA];

  const std::string b_id = member(api[kB]->Ask("GET", "/api/v2/client").data(), "peerid");
  // The peer id is quoted Base32: 2 quotes plus 32 characters, and 32 × 5 bits gives the 20 bytes
  // checked below.
  ASSERT_EQ(b_id.size(), 34u);
  const std::string b_base32 = b_id.substr(1, 32);
  Vector<uint8_t> raw = base32_decode(b_base32.c_str());
  ASSERT_EQ(raw.count, 20);
  const std::string b_hex = std::string(hex_encode(raw.begin(), 20).c_str());

  ApiClient::Answer got;
  // Waits until A lists exactly one peer and that peer is online.
  ASSERT_TRUE(eventually(
      [&] {
        got = a.Ask("GET", Folder() + "/peers");
        const BencEntity* list = got.data() ? got.data()->find("peers") : nullptr;
        return list && list->list_size() == 1 && member(list->list_at(0), "isonline") == "true";
      },
      60, 200))
      << got.body << Logs();
  const BencEntity* peer = got.data()->find("peers")->list_at(0);
  EXPECT_EQ(member(peer, "id"), b_id);
  EXPECT_EQ(member(peer, "direct"), "true");
  EXPECT_EQ(member(peer, "name"), "\"B\"");
  // An online peer has no last-seen time.
  EXPECT_EQ(member(peer, "lastseentime"), "<none>");

  for (const std::string& id : {b_hex, b_base32}) {
    got = a.Ask("GET", Folder() + "/peers/" + id);
    EXPECT_EQ(got.code, 200) << got.body;
    EXPECT_EQ(member(got.data(), "id"), b_id) << id;
  }
  // Forty zeros have the length of a hexadecimal id but match no peer.
  EXPECT_EQ(a.Ask("GET", Folder() + "/peers/" + std::string(40, '0')).message(), "Could not find peer by ID.");

  // B lacks the five files: "max" 2 lists two, "totalfiles" counts all.
  ASSERT_TRUE(eventually(
      [&] {
        // "max" caps the listed files, while "totalfiles" still counts all five.
        got = a.Ask("GET", Folder() + "/peers/" + b_base32 + "/queue?max=2");
        return got.code == 200 && member(got.data(), "totalfiles") == "5" &&
               got.data()->find("files")->list_size() == 2;
      },
      60, 200))
      << got.body << Logs();
  // From A's side the queued files are uploads to B.
  EXPECT_EQ(member(got.data()->find("files")->list_at(0), "action"), "\"up\"");
  // A negative "max" lists no files; a "max" that is no number is refused.
  got = a.Ask("GET", Folder() + "/peers/" + b_base32 + "/queue?max=-1");
  EXPECT_EQ(got.data()->find("files")->list_size(), 0);
  EXPECT_EQ(a.Ask("GET", Folder() + "/peers/" + b_base32 + "/queue?max=two").message(),
            "invalid value submitted for 'max' parameter");
}
