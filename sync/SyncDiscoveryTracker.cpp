// A folder's discovery and its tracker: the announce, and the devices a
// tracker's answer lists becoming discovery peers (see SyncDiscovery.h).
#include <algorithm>
#include <cstring>

#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "sync/DiscoveryPeer.h"
#include "sync/FolderHost.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTracker.h"

namespace {

constexpr uint32_t kLogMask = 0x4000;

// The bytes of a string value, when it is a string of one of the lengths.
const uint8_t* bytes_of(const BencEntity& dict, const char* key, size_t a, size_t b, size_t* n) {
  const BencEntity* e = dict.find(key);
  const char* p = e && e->is_string() ? e->get_bytes(n) : nullptr;
  if (!p || (*n != a && *n != b)) return nullptr;
  return reinterpret_cast<const uint8_t*>(p);
}

// No address at all: zero address bytes, in either family.
bool unspecified(const SockAddr& a) {
  if (a.is_v4()) return a.get_ip4() == 0;
  static const uint8_t kZero[16] = {};
  return memcmp(a.addr, kZero, sizeof kZero) == 0;
}

}  // namespace

void SyncDiscovery::AnnounceToTracker(bool force) {
  if (!folder_key_) return;
  SyncTracker::Announce(*folder_key_, config_->ChooseTracker(), this, settings_->labels, force);
}

void SyncDiscovery::OnTrackerResponse(BencEntity& answer) {
  NetworkLock lock;
  ExpirePeers(false);
  const BencEntity* list = answer.find("peers");
  if (!list || !list->is_list()) {
    assert_failed(__FILE__, __LINE__);
    log_debug(kLogMask, "SD[%04X]: tracker answer without a list of peers", tag_);
    return;
  }
  log_debug(kLogMask, "SD[%04X]: Got list of %d peers", tag_, static_cast<int>(list->list_size()));
  usage_count(UsageCounter::kTrackerPeers);
  // One answer never brings more devices than the folder keeps: the rest
  // of a longer list is not read.
  const int64_t count = std::min<int64_t>(list->list_size(), static_cast<int64_t>(kMaxPeersForRequests));
  std::vector<std::shared_ptr<DiscoveryPeer>> answered;
  for (int64_t i = 0; i < count; i++) {
    const BencEntity* e = list->list_at(i);
    size_t n = 0;
    const uint8_t* id = e && e->is_dict() ? bytes_of(*e, "p", PeerID::kSize, PeerID::kSize, &n) : nullptr;
    if (!id) {
      assert_failed(__FILE__, __LINE__);
      continue;
    }
    PeerID peer_id(id);
    if (peer_id == PeerID::Own()) continue;
    const uint8_t* a = bytes_of(*e, "a", 6, 18, &n);
    if (!a) {
      assert_failed(__FILE__, __LINE__);
      continue;
    }
    SockAddr external;
    if (!external.from_compact(a, n) || unspecified(external)) continue;
    log_debug(kLogMask, "SD[%04X]: Peer %d - external addr %A (%H)", tag_, static_cast<int>(i), &external,
              peer_id.data());
    SockAddr local = SockAddr::any();
    const uint8_t* la = bytes_of(*e, "la", 6, 6, &n);
    if (la && local.from_compact(la, n) && !unspecified(local))
      log_debug(kLogMask, "SD[%04X]: Peer %d - local IP: %A", tag_, static_cast<int>(i), &local);
    else
      local = SockAddr::any();

    // A device listed twice in one answer stays one peer.
    std::shared_ptr<DiscoveryPeer> peer;
    bool created = false;
    for (const auto& p : answered)
      if (p->id() == peer_id) peer = p;
    const bool again = peer != nullptr;
    if (!peer) {
      auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p->id() == peer_id; });
      if (it != peers_.end()) {
        peer = *it;
        peers_.erase(it);
      } else {
        peer = std::make_shared<DiscoveryPeer>(this, peer_id, true);
        created = true;
      }
    }
    for (const SockAddr& listed : {external, local})
      if (auto endpoint = peer->FindOrAddEndpoint(listed, true)) endpoint->from_tracker = true;
    if (created) peer->Tick();
    peer->ResetExhausted();
    if (!again) answered.push_back(peer);
  }
  // Room for the listed devices: old peers chosen at random go.
  const size_t limit = kMaxPeersForRequests;
  if (peers_.size() + answered.size() > limit) {
    size_t remove = peers_.size() + answered.size() - limit;
    while (remove-- > 0 && !peers_.empty()) {
      uint64_t r = 0;
      random_bytes(&r, sizeof r);
      RemovePeerAt(static_cast<size_t>(r % peers_.size()));
    }
  }
  for (auto& p : answered) peers_.push_back(p);

  size_t n = 0;
  SockAddr seen;
  if (const uint8_t* ea = bytes_of(answer, "ea", 6, 6, &n); ea && seen.from_compact(ea, n))
    GetFolderHost().OnExternalPortSeen(seen.port);
}
