// The JSON shapes the developer API gives of folders: the record of a
// connected folder, of a folder known only to the master folder
// (disconnected), and a connected folder's activity with its peers. Other
// routes answer with the same records.
#pragma once

#include "core/FolderFacts.h"
#include "foundation/bencoding.h"

class FolderKey;
class MdFolderInfo;
class SyncFolder;
class SyncPeer;
struct FolderProgress;
struct ProgressFigures;

namespace api_records {

// The key's kind, its texts and its encrypted form, for a text-based key
// (nothing for any other): the read-write text with its read-only form when
// `writable`, else the key's own text as "readonlysecret".
void AddKeyMembers(BencEntity& record, const FolderKey* key, bool writable);

BencEntity FolderToJson(SyncFolder& folder);
BencEntity FolderInfoToJson(const MdFolderInfo& info);
// Its peers' records take their figures from `progress` too.
BencEntity FolderActivityToJson(SyncFolder& folder, const FolderProgress& progress);
// One peer; "upfiles" and "downfiles" count the wanted entries with pieces
// to send or to fetch when a folder is given and something is left to move.
// What is left to move with the peer ("updiff", "downdiff"), the share done
// ("up_status", "down_status") and the rates ("up_speed", "down_speed") are
// the peer's `figures` of its folder's progress: nothing left, 100 and 0
// without them.
BencEntity PeerToJson(const SyncPeer& peer, SyncFolder* folder, const ProgressFigures* figures);

// Facts of a folder that both API versions give, each in its own shape.
using folder_facts::DeletesToTrash;
using folder_facts::IsIndexing;
using folder_facts::SearchesLan;
using folder_facts::UsesRelay;

}  // namespace api_records
