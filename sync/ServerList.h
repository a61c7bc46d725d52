// An ordered list of server addresses (trackers, relays or push proxies) of
// the folder configuration, and the rule that picks one of them for a folder
// or for a pair of devices. Every device that asks with the same key and the
// same list picks the same server, without talking to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class SyncSerializer;

class ServerList {
 public:
  struct Entry {
    SockAddr address;
    uint8_t digest[20];  // SHA-1 of the IPv4 address (4 bytes, network order)
  };

  // One entry per text that reads as a socket address (others are skipped
  // and logged); a port of 0 becomes `default_port`. Then sorted.
  void SetFromStrings(const std::vector<qstring>& texts, uint16_t default_port);
  void SetFromAddrs(const std::vector<SockAddr>& addresses);
  // Digests, then ascending IPv4 address (equal addresses keep their order).
  void Sort();

  // The server for the key, or the any address when the key or the list is
  // empty. Closest mode: the entry whose digest lies nearest to the key's
  // SHA-1; hashed mode: the entry whose hash with the key is smallest.
  SockAddr Pick(const uint8_t* key, size_t length, bool closest) const;
  // Pick over the bytes of a XOR b, so (a, b) and (b, a) agree.
  SockAddr PickForPair(const uint8_t* a, const uint8_t* b, size_t length, bool closest) const;
  // Same address bytes, whatever the port.
  bool Contains(const SockAddr& address) const;
  // A list of compact addresses, in list order.
  void Save(SyncSerializer& out) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};
