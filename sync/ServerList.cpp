// Server lists and the server pick (see ServerList.h). Both pick modes read
// the first four bytes of a SHA-1 as a big-endian number.
#include "sync/ServerList.h"

#include <algorithm>
#include <cstring>

#include "foundation/SyncSerializer.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

namespace {

// Reads four bytes as a big-endian number, for example bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Replaces the whole list; an entry survives only if its text parses.
void ServerList::SetFromStrings(const std::vector<qstring>& texts, uint16_t default_port) {
  entries_.clear();
  for (const qstring& text : texts) {
    bool ok = false;
    Entry e{};
    e.address = SockAddr::parse(text.c_str(), &ok);
    if (!ok) {
      log_error("Server address \"%s\" is not an address; skipped", text.c_str());
      continue;
    }
    // The default port applies only here; SetFromAddrs keeps ports as given.
    if (e.address.port == 0) e.address.port = default_port;
    entries_.push_back(e);
  }
  Sort();
}

void ServerList::SetFromAddrs(const std::vector<SockAddr>& addresses) {
  entries_.clear();
  for (const SockAddr& a : addresses) {
    Entry e{};
    e.address = a;
    entries_.push_back(e);
  }
  Sort();
}

void ServerList::Sort() {
  for (Entry& e : entries_) {
    uint8_t ip[4];
    // The digest covers only the IPv4 address. Two entries with the same address and different
    // ports get the same digest.
    put_be32(ip, e.address.get_ip4());
    SHA1Hasher h;
    memcpy(e.digest, h.finish_with(ip, sizeof ip), sizeof e.digest);
  }
  // A stable sort keeps equal addresses in input order, which keeps Pick's tie-breaks the same on
  // every device.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.address.get_ip4() < b.address.get_ip4(); });
}

SockAddr ServerList::Pick(const uint8_t* key, size_t length, bool closest) const {
  if (!key || length == 0 || entries_.empty()) return SockAddr::any();
  // A single entry is returned in either mode, with no hashing.
  if (entries_.size() == 1) return entries_[0].address;

  if (closest) {
    SHA1Hasher h;
    uint32_t target = be32(h.finish_with(key, length));
    const Entry* best = nullptr;
    uint32_t best_distance = 0;
    for (const Entry& e : entries_) {
      uint32_t v = be32(e.digest);
      // The distance does not wrap: target 1 and digest 0xFFFFFFFF are 0xFFFFFFFE apart, not 2.
      uint32_t distance = v > target ? v - target : target - v;
      // Strict less-than: on equal distance, the entry earlier in sorted order wins.
      if (!best || distance < best_distance) {
        best = &e;
        best_distance = distance;
      }
    }
    return best->address;
  }

  // The running minimum starts at the largest value and only a smaller one
  // wins, so an entry hashing to 0xFFFFFFFF is never picked.
  const Entry* best = nullptr;
  uint32_t best_value = 0xFFFFFFFF;
  for (const Entry& e : entries_) {
    // The key is hashed followed by the address and then the port, both big-endian, so here the
    // port does change the pick.
    uint8_t tail[6];
    put_be32(tail, e.address.get_ip4());
    tail[4] = static_cast<uint8_t>(e.address.port >> 8);
    tail[5] = static_cast<uint8_t>(e.address.port);
    SHA1Hasher h;
    h.update(key, length);
    uint32_t v = be32(h.finish_with(tail, sizeof tail));
    if (v < best_value) {
      best = &e;
      best_value = v;
    }
  }
  // best stays null only when every entry hashes to 0xFFFFFFFF, and then the any address is
  // returned.
  return best ? best->address : SockAddr::any();
}

SockAddr ServerList::PickForPair(const uint8_t* a, const uint8_t* b, size_t length, bool closest) const {
  if (!a || !b || length == 0 || entries_.empty()) return SockAddr::any();
  std::vector<uint8_t> key(length);
  // XOR is symmetric, so both devices of a pair build the same key.
  for (size_t i = 0; i < length; i++) key[i] = a[i] ^ b[i];
  return Pick(key.data(), length, closest);
}

bool ServerList::Contains(const SockAddr& address) const {
  for (const Entry& e : entries_)
    if (memcmp(e.address.addr, address.addr, sizeof address.addr) == 0) return true;
  return false;
}

void ServerList::Save(SyncSerializer& out) const {
  // The compact addresses are written between "l" and "e", as one bencoded list.
  out.WriteRaw("l");
  for (const Entry& e : entries_) out.WriteCompactAddress(e.address);
  out.WriteRaw("e");
}
