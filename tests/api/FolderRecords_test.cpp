// The folder records the API answers with: key members by key kind, the
// disconnected record, and the activity record with its listed peers and
// its values for a folder without a files controller.
#include "api/FolderRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DesktopUI/SyncUIListenerController.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/SockAddr.h"
#include "identity/MdFolderRecords.h"
#include "runtime/FolderPaths.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"

using namespace api_records;

namespace {

// Reads a member as decoded text; a missing member and a non-string member both give "<absent>". A
// row can therefore expect a member to be left out with the same comparison it uses for a value:
// the read-only row expects "secretkey" to be "<absent>".
std::string Text(const BencEntity& r, const char* key) {
  const BencEntity* e = r.find(key);
  return e && e->is_string() ? std::string(e->get_string_decoded()) : std::string("<absent>");
}

// True for a member of any type, for checks where only presence matters or the value is not text.
bool Has(const BencEntity& r, const char* key) { return r.find(key) != nullptr; }

// A SyncFolder with access 0 and id 4242 that lets the test push peers straight into the inherited
// peers_ list.
class PeeredFolder : public SyncFolder {
 public:
  PeeredFolder(const char* path, std::shared_ptr<FolderKey> key) : SyncFolder(path, std::move(key), 0, 4242) {}
  SyncPeer& AddPeer(uint8_t tag, bool online, bool seen_before) {
    uint8_t id[20];
    memset(id, tag, sizeof id);
    auto peer = std::make_shared<SyncPeer>(PeerID(id), static_cast<int32_t>(peers_.size()));
    if (online || seen_before)
      peer->SetAddress(SockAddr::from_ip4(0x7F000001, 5000 + tag), kTransportZrt, true, 0, Vector<uint8_t>());
    if (!online) peer->ClearAddress();
    peers_.push_back(peer);
    return *peer;
  }
};

}  // namespace

TEST(FolderRecords, KeyMembersFollowTheKeyKind) {
  // The read-only text is derived from the read-write one, so both rows describe one secret. The
  // read-write row shows both texts; the read-only row shows only its own.
  const std::string rw = std::string(SyncSecret::GenerateV3());
  const std::string ro = std::string(SyncSecret::Parse(rw.c_str())->GetReadOnlyText());
  struct Row {
    std::string key;
    bool writable;
    std::string secretkey, readonlysecret, typename_;
  } rows[] = {
      {rw, true, rw, ro, "read-write"},
      {ro, false, "<absent>", ro, "read-only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typename_);
    // The record gives id 77 back as the text "77", and "name" is the last part of the path.
    SyncFolder folder("/data/photos", CreateUnmanagedFolderKey(row.key.c_str()), 0, 77);
    BencEntity r = FolderToJson(folder);
    EXPECT_EQ(Text(r, "id"), "77");
    EXPECT_EQ(Text(r, "shareid"), std::string(GetShareIdHex(*folder.GetKey())));
    EXPECT_EQ(Text(r, "name"), "photos");
    // as_bool is called on the found member directly, so "iswritable" must be present for both key
    // kinds.
    EXPECT_EQ(r.find("iswritable")->as_bool(), row.writable);
    EXPECT_EQ(Text(r, "secrettypename"), row.typename_);
    EXPECT_EQ(Text(r, "secretkey"), row.secretkey);
    EXPECT_EQ(Text(r, "readonlysecret"), row.readonlysecret);
    // Without a files controller there is no overwrite mode to show.
    EXPECT_FALSE(Has(r, "override"));
    EXPECT_EQ(Text(r, "synclevelname"), "full sync");
  }

  // A folder known only to the master folder, with a read-write key.
  MdFolderInfo info;
  // A 19-digit id that must come back digit for digit as a string member, not as a number.
  info.id = 9000000000000000001LL;
  info.name = "shared";
  info.key = CreateUnmanagedFolderKey(rw.c_str());
  BencEntity d = FolderInfoToJson(info);
  EXPECT_EQ(Text(d, "id"), "9000000000000000001");
  // The disconnected record has sync level 0 named "disconnected" and no "path", yet it keeps the
  // key members a connected read-write folder shows.
  EXPECT_EQ(d.find("synclevel")->as_int(), 0);
  EXPECT_EQ(Text(d, "synclevelname"), "disconnected");
  EXPECT_TRUE(d.find("iswritable")->as_bool());
  EXPECT_EQ(Text(d, "secretkey"), rw);
  EXPECT_EQ(Text(d, "readonlysecret"), ro);
  EXPECT_FALSE(Has(d, "path"));
}

TEST(FolderRecords, ActivityListsReachablePeersAndTheProgress) {
  PeeredFolder folder("/data/docs", CreateUnmanagedFolderKey(std::string(SyncSecret::GenerateV3()).c_str()));
  SyncPeer& online = folder.AddPeer(1, true, true);
  online.SetName("laptop");
  // The estimate as last recounted: the record shows what the progress
  // measures instead.
  online.down_estimate = 182000000;
  // Code 300 and the text "clock" come back as the peer's "error" and "error_str".
  online.sync_error_code = 300;
  online.sync_error = "clock";
  folder.AddPeer(2, false, true);   // offline, reached before: listed
  folder.AddPeer(3, false, false);  // never reached: not listed
  FolderProgress progress;
  progress.down_percent = 40;
  progress.down_seconds_left = 9;
  progress.down_speed = 7000;
  // The progress entry is matched to the online peer by id. The record's "downdiff" of 30 is this
  // down_left, not the peer's own estimate. The offline peer has no entry, so it shows 0 left and
  // a "down_status" of 100.
  PeerProgress& measured = progress.peers.emplace_back();
  measured.id = online.GetId();
  measured.down_left = 30;
  measured.down_percent = 40;
  measured.down_speed = 7000;
  // The folder-level down values are copied from progress (40, 9, 7000). With no upload progress
  // given, "up_status" is 100.
  BencEntity r = FolderActivityToJson(folder, progress);

  EXPECT_EQ(r.find("down_status")->as_int(), 40);
  EXPECT_EQ(r.find("down_eta")->as_int64(), 9);
  EXPECT_EQ(r.find("down_speed")->as_int64(), 7000);
  EXPECT_EQ(r.find("up_status")->as_int(), 100);
  // The archive path is the folder path followed by "/.sync/Archive".
  EXPECT_EQ(Text(r, "archive"), "/data/docs/.sync/Archive");
  EXPECT_EQ(Text(r, "hash"), "");
  EXPECT_EQ(r.find("locked_files")->as_int(), 0);
  EXPECT_TRUE(Has(r, "secretkey"));
  EXPECT_TRUE(r.find("has_key")->as_bool());

  const BencEntity* peers = r.find("peers");
  ASSERT_TRUE(peers && peers->is_list());
  // Peer 3 was never given an address, so only two of the three peers are listed, and they appear
  // in the order they were added.
  ASSERT_EQ(peers->list_size(), 2);
  const BencEntity& first = *peers->list_at(0);
  EXPECT_EQ(Text(first, "name"), "laptop");
  EXPECT_TRUE(first.find("isonline")->as_bool());
  EXPECT_EQ(first.find("downdiff")->as_int64(), 30);
  EXPECT_EQ(first.find("updiff")->as_int64(), 0);
  EXPECT_EQ(first.find("down_status")->as_int(), 40);
  EXPECT_EQ(first.find("up_status")->as_int(), 100);
  EXPECT_EQ(first.find("down_speed")->as_int64(), 7000);
  EXPECT_EQ(first.find("error")->as_int(), 300);
  EXPECT_EQ(Text(first, "error_str"), "clock");
  // The online peer has no "lastseentime"; the offline peer checked below has one.
  EXPECT_FALSE(Has(first, "lastseentime"));
  EXPECT_EQ(Text(first, "id"), std::string(online.GetId().ToBase32()));
  EXPECT_EQ(Text(first, "address"), "127.0.0.1:5001");
  // A direct loopback peer on kTransportZrt is shown as "lan" and "zRT".
  EXPECT_EQ(Text(first, "connection"), "lan");
  EXPECT_EQ(Text(first, "transport"), "zRT");
  const BencEntity& second = *peers->list_at(1);
  EXPECT_FALSE(second.find("isonline")->as_bool());
  // Not followed by the progress: nothing to move with it.
  EXPECT_EQ(second.find("downdiff")->as_int64(), 0);
  EXPECT_EQ(second.find("down_status")->as_int(), 100);
  EXPECT_TRUE(second.find("direct")->as_bool());
  EXPECT_TRUE(Has(second, "lastseentime"));
  // Offline: where it was last, reached by nothing now.
  EXPECT_EQ(Text(second, "address"), "127.0.0.1:5002");
  EXPECT_EQ(Text(second, "connection"), "");
  EXPECT_EQ(Text(second, "transport"), "");
}

// Failed downloads and failed disk work are listed with their text and kind
// until they are cleared; the paths come from peers, so the list is bounded.
TEST(FolderRecords, ActivityListsTheFilesThatFailed) {
  PeeredFolder folder("/data/docs", CreateUnmanagedFolderKey(std::string(SyncSecret::GenerateV3()).c_str()));
  // Formats each "file_errors" entry as "path: error (kind)". When the record has no list, the
  // result is empty.
  auto listed = [&] {
    std::vector<std::string> out;
    BencEntity r = FolderActivityToJson(folder, FolderProgress());
    const BencEntity* list = r.find("file_errors");
    for (int64_t i = 0; list && i < list->list_size(); i++)
      out.push_back(Text(*list->list_at(i), "path") + ": " + Text(*list->list_at(i), "error") + " (" +
                    Text(*list->list_at(i), "kind") + ")");
    return out;
  };
  EXPECT_EQ(listed(), std::vector<std::string>());
  // With no third argument an error is of kind "download"; false makes it "disk". A second note
  // for the same path replaces its text and keeps one entry, so "b" lists only "again".
  folder.NoteFileError("/data/docs/a", "CheckSuffixFile: denied");
  folder.NoteFileError("/data/docs/b", "first");
  folder.NoteFileError("/data/docs/b", "again");
  folder.NoteFileError("/data/docs/l", "cannot make the link: Operation not permitted", false);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/data/docs/a: CheckSuffixFile: denied (download)",
                                                "/data/docs/b: again (download)",
                                                "/data/docs/l: cannot make the link: Operation not permitted (disk)"}));
  // Clearing one path leaves the others listed with their text and kind unchanged.
  folder.ClearFileError("/data/docs/a");
  EXPECT_EQ(listed(), (std::vector<std::string>{"/data/docs/b: again (download)",
                                                "/data/docs/l: cannot make the link: Operation not permitted (disk)"}));
  // Three hundred more distinct paths would go well past the bound, but the stored list stops at
  // kMaxFileErrors.
  for (int i = 0; i < 300; i++) folder.NoteFileError(("/data/docs/n" + std::to_string(i)).c_str(), "x");
  EXPECT_EQ(folder.GetFileErrors().size(), SyncFolder::kMaxFileErrors);
}

// How a peer is reached: from its address until discovery names the
// tunnel's carrier and route, and nothing once it is gone.
TEST(FolderRecords, APeersRouteFollowsItsAddressThenWhatDiscoveryTells) {
  // The address and the direct flag pick the connection: a 192.168 address gives "lan", a public
  // direct one "direct", and a non-direct one "relay". A route that discovery has told replaces
  // both the connection and the transport ("tracker", "TCP"). kTransportTunnel is shown as
  // "TUNNELL".
  struct Row {
    const char* what;
    const char* address;
    bool direct;
    bool told;  // discovery told TCP through a tracker-listed address
    const char* connection;
    const char* transport;
  } rows[] = {
      {"on the local network", "192.168.1.4:3000", true, false, "lan", "TUNNELL"},
      {"beyond it", "198.51.100.7:3000", true, false, "direct", "TUNNELL"},
      {"not direct", "198.51.100.7:3000", false, false, "relay", "TUNNELL"},
      {"as discovery tells", "198.51.100.7:3000", true, true, "tracker", "TCP"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Only the first id byte is 7; the other 19 are zero.
    uint8_t id[20] = {7};
    SyncPeer peer{PeerID(id), 0};
    peer.SetAddress(SockAddr::parse(r.address), kTransportTunnel, r.direct, 0, Vector<uint8_t>());
    if (r.told) peer.SetRoute(kTransportTcp, PeerRoute::kTracker);
    // Without a folder or progress, the record has only the peer's own values.
    BencEntity record = PeerToJson(peer, nullptr, nullptr);
    EXPECT_EQ(Text(record, "address"), r.address);
    EXPECT_EQ(Text(record, "connection"), r.connection);
    EXPECT_EQ(Text(record, "transport"), r.transport);
    // Found again: the address decides until discovery tells again.
    peer.ClearAddress();
    EXPECT_EQ(peer.GetRoute(), PeerRoute::kNone);
  }
}
