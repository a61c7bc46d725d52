// Reading a peer's have-pieces list at the end of a merge: one record per
// node of the local tree in pre-order, in the summary form of the peer's
// protocol version. What it says of each created file or stream with content
// goes into the folder's availability table for that peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class FilesAvailability;
class SyncFileEntryTree;

// The list is read only as far as `length` goes, and it is used whole or
// not at all: when it ends early or holds a code it should not, the answer
// is false with the logical path of the first entry it cannot describe in
// `bad_path`, and the table is left as it was. On success `list_hash` (when
// given) receives the list's hash, which is the peer's have-pieces hash.
bool ReadPeerHavePieces(SyncFileEntryTree& tree, uint32_t peer_version, const uint8_t* list, size_t length,
                        FilesAvailability& table, int32_t peer_index, qstring* bad_path,
                        uint8_t list_hash[20] = nullptr);
