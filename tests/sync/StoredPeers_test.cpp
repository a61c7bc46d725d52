// Stored peers at load, by age: forgotten after the expiration period, kept
// but not tried after three days, handed to discovery at their stored
// address when seen more recently.
#include "sync/StoredPeers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/strfmt.h"
#include "sync/FolderDiscovery.h"
#include "sync/SyncPeer.h"
#include "tests/common/bencoded.h"

namespace {

class RecordingDiscovery : public FolderDiscovery {
 public:
  void AddPeer(const PeerID& peer, const SockAddr& address) override {
    added.push_back(string_fmt("%02x@%A", peer.data()[0], address).c_str());
  }
  void AddEndpoint(const SockAddr&) override {}
  std::vector<std::string> added;
};

std::shared_ptr<SyncPeer> Stored(uint8_t id_byte, int64_t last_seen, bool with_address) {
  BencEntity d;
  d.init_dict();
  std::string id(20, static_cast<char>(id_byte));
  d.set_string("id", id.data(), 20);
  d.set_int64("last_seen", last_seen);
  if (with_address) d.set_string("last_addr", "\x7f\x00\x00\x01\x0b\xb8", 6);
  return SyncPeer::FromSaved(d, id_byte);
}

}  // namespace

TEST(StoredPeers, ByAgeDroppedKeptOrHandedToDiscovery) {
  const int64_t now = 1'700'000'000;
  const int64_t day = 86400;
  std::vector<std::shared_ptr<SyncPeer>> peers = {
      Stored(1, now - 8 * day, true),      // older than 7 days: forgotten
      Stored(2, now - 7 * day, true),      // exactly 7 days: forgotten
      Stored(3, now - 3 * day, true),      // kept, not tried
      Stored(4, now - 3 * day + 1, true),  // the last second that is tried
      Stored(5, now - 2 * day, true),      // tried
      Stored(6, now - 2 * day, false),     // no address to try
  };
  KeepRecentPeers(peers, now, 7);
  std::vector<int> kept;
  for (const auto& p : peers) kept.push_back(p->GetId().data()[0]);
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5, 6}));

  RecordingDiscovery discovery;
  EXPECT_EQ(HandStoredPeersToDiscovery(peers, now, discovery), 2);
  EXPECT_EQ(discovery.added, (std::vector<std::string>{"04@127.0.0.1:3000", "05@127.0.0.1:3000"}));
}
