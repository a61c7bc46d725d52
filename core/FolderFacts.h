// Facts of a running folder that every user interface shows, each in its own
// shape: whether it is indexing, where deleted files go, the discovery kinds
// that apply, and how many entries a peer still has to exchange with it.
#pragma once

#include <cstdint>

class SyncFolder;
class SyncPeer;

namespace folder_facts {

// The files controller has jobs in progress or a scan running.
bool IsIndexing(const SyncFolder& folder);
// Deleted files go to the archive: the controller's archive decides once
// there is one, the folder's setting before.
bool DeletesToTrash(const SyncFolder& folder);
// Relay and LAN search as they apply: a debug feature bit switches either
// off whatever the folder says.
bool UsesRelay(SyncFolder& folder);
bool SearchesLan(SyncFolder& folder);
// The wanted entries with pieces to send to the peer (`up`) and to fetch
// from it (`down`); both 0 without a files controller.
void CountPeerFiles(const SyncFolder& folder, const SyncPeer& peer, int64_t* up, int64_t* down);

}  // namespace folder_facts
