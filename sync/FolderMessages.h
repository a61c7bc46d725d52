// The messages a folder writes and reads itself on a request channel besides
// the merge: "id" (which device speaks, by what name and version), "peers"
// (where other devices of the folder were reached) and "state_notify" (this
// device's tree changed). The readers check every value a peer sends before
// anything uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "sync/PeerID.h"

class SyncPeer;

// The version this build announces in "id" ("v").
constexpr const char* kProtocolVersionText = "2.3.7";
// An incoming merge needs a peer version above this (1.0.89).
constexpr uint32_t kOldestMergingVersion = 0x01000059;
// Longest "v" text that is read at all.
constexpr size_t kMaxVersionTextLength = 20;
// Peers examined for one "peers" message, when writing and when reading.
constexpr size_t kPeersPerMessage = 10;
// Bytes of a public key in "pk".
constexpr size_t kPublicKeySize = 32;

// "a.b.c" with "." or "," between the numbers, at most 20 characters, as
// a << 24 | b << 16 | c (a, b below 256, c below 65536). False for anything
// else.
bool ParsePeerVersion(const char* text, size_t length, uint32_t* version);
// "%d.%d.%d" of the top byte, the second byte and the lowest 16 bits.
qstring PeerVersionText(uint32_t version);

// "id": this device's id and name, the folder's share id and, when given,
// the key's public key.
BencEntity MakeIdMessage(const PeerID& own, const char* name, const Vector<uint8_t>& share,
                         const Vector<uint8_t>& public_key);
// "peers": each of the first ten peers that has a current address outside
// the local network, as its id and compact address.
BencEntity MakePeersMessage(const std::vector<std::shared_ptr<SyncPeer>>& peers);
// "state_notify" with the two hashes (20 bytes each) and an access list's
// hash when given.
BencEntity MakeStateNotify(const uint8_t tree_hash[20], const uint8_t have_pieces_hash[20],
                           const Vector<uint8_t>* acl_hash);

// A device another peer says it reached.
struct NamedPeer {
  PeerID id;
  SockAddr address;
};
// The usable elements of a "peers" message: a dictionary with a 20-byte "p"
// that is not `own` and a 6-byte "a" (IPv4 and port). Every element is
// examined; discovery bounds how many devices it keeps.
std::vector<NamedPeer> ReadPeersMessage(const BencEntity& message, const PeerID& own);

// The two hashes of a "state_notify", when both are 20-byte strings.
struct StateNotice {
  const uint8_t* tree_hash = nullptr;
  const uint8_t* have_pieces_hash = nullptr;
  // Null when absent; any length.
  const char* acl_hash = nullptr;
  size_t acl_hash_length = 0;
};
bool ReadStateNotify(BencEntity& message, StateNotice* notice);
