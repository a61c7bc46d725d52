// Writing and checking the folder's own request messages (see
// FolderMessages.h).
#include "sync/FolderMessages.h"

#include "foundation/strfmt.h"
#include "sync/SyncPeer.h"

// Example: "1.0.89" gives parts {1, 0, 89} and 0x01000059, which is kOldestMergingVersion. Leading
// zeros are accepted, so "01.0.0" parses.
bool ParsePeerVersion(const char* text, size_t length, uint32_t* version) {
  if (!text || length == 0 || length > kMaxVersionTextLength) return false;
  static constexpr uint32_t kLimits[3] = {255, 255, 65535};
  uint32_t parts[3] = {};
  size_t part = 0;
  bool digits = false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
      // Checked after every digit, so a part is rejected at most one digit past its limit. That
      // keeps it below 655360 and far from uint32 overflow.
      if (parts[part] > kLimits[part]) return false;
      digits = true;
    } else if ((c == '.' || c == ',') && digits && part < 2) {
      part++;
      digits = false;
    } else {
      return false;
    }
  }
  // Exactly three parts, with the last non-empty, so "1.2" and "1.2." fail.
  if (part != 2 || !digits) return false;
  *version = parts[0] << 24 | parts[1] << 16 | parts[2];
  return true;
}

// The inverse of ParsePeerVersion: 0x01000059 gives "1.0.89".
qstring PeerVersionText(uint32_t version) {
  return string_fmt("%d.%d.%d", static_cast<int>(version >> 24), static_cast<int>(version >> 16 & 0xFF),
                    static_cast<int>(version & 0xFFFF));
}

BencEntity MakeIdMessage(const PeerID& own, const char* name, const Vector<uint8_t>& share,
                         const Vector<uint8_t>& public_key) {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "id");
  m.set_string("peer", own.data(), PeerID::kSize);
  // A null name is sent as an empty string.
  m.set_string_utf8("name", name ? name : "");
  m.set_string("v", kProtocolVersionText);
  m.set_bytes("share", share);
  if (!public_key.empty()) m.set_bytes("pk", public_key);
  return m;
}

BencEntity MakePeersMessage(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "peers");
  BencEntity* list = m.set_list("peers");
  size_t examined = 0;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    // Skipped peers count as examined too, so the eleventh peer ends the loop even when fewer than
    // ten were listed.
    if (examined++ == kPeersPerMessage) break;
    // Peers without an address, or with a local-network one, are not passed on.
    if (!peer->HasAddress() || peer->GetAddress().is_lan()) continue;
    uint8_t compact[SockAddr::kCompactMax];
    size_t n = peer->GetAddress().to_compact(compact, true);
    BencEntity* item = list->list_append_dict();
    item->set_string("p", peer->GetId().data(), PeerID::kSize);
    item->set_string("a", compact, static_cast<int64_t>(n));
  }
  return m;
}

BencEntity MakeStateNotify(const uint8_t tree_hash[20], const uint8_t have_pieces_hash[20],
                           const Vector<uint8_t>* acl_hash) {
  BencEntity m;
  m.init_dict();
  m.set_string("m", "state_notify");
  m.set_string("tree_hash", tree_hash, 20);
  m.set_string("have_pieces_hash", have_pieces_hash, 20);
  if (acl_hash) m.set_bytes("acl_hash", *acl_hash);
  return m;
}

// A missing or non-list "peers" gives an empty result. Malformed elements are skipped one by one
// rather than failing the whole message.
std::vector<NamedPeer> ReadPeersMessage(const BencEntity& message, const PeerID& own) {
  std::vector<NamedPeer> out;
  const BencEntity* list = message.find("peers");
  if (!list || !list->is_list()) return out;
  const int64_t count = list->list_size();
  for (int64_t i = 0; i < count; i++) {
    const BencEntity* item = list->list_at(i);
    if (!item || !item->is_dict()) continue;
    const BencEntity* p = item->find("p");
    const BencEntity* a = item->find("a");
    size_t id_length = 0, address_length = 0;
    const char* id = p ? p->get_bytes(&id_length) : nullptr;
    const char* address = a ? a->get_bytes(&address_length) : nullptr;
    // Only 6-byte addresses (IPv4 and port) are used, so any other length is dropped.
    if (!id || id_length != PeerID::kSize || !address || address_length != 6) continue;
    NamedPeer named;
    named.id = PeerID(reinterpret_cast<const uint8_t*>(id));
    // This device's own id is dropped, so it never adds itself as a peer.
    if (named.id == own) continue;
    if (!named.address.from_compact(reinterpret_cast<const uint8_t*>(address), address_length)) continue;
    out.push_back(named);
  }
  return out;
}

bool ReadStateNotify(BencEntity& message, StateNotice* notice) {
  notice->tree_hash = message.get_bytes_of_size("tree_hash", 20);
  notice->have_pieces_hash = message.get_bytes_of_size("have_pieces_hash", 20);
  notice->acl_hash = message.get_bytes("acl_hash", &notice->acl_hash_length);
  // "acl_hash" is optional and does not affect the result.
  return notice->tree_hash && notice->have_pieces_hash;
}
