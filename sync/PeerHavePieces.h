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

// False, with the logical path of the first entry the list cannot describe
// in `bad_path`, when the list ends early or holds a code it should not; the
// entries read before it keep what was stored. The list is read only as far
// as `length` goes.
bool ReadPeerHavePieces(SyncFileEntryTree& tree, uint32_t peer_version, const uint8_t* list,
                        size_t length, FilesAvailability& table, int32_t peer_index,
                        qstring* bad_path);
