// Facts of a running folder that every user interface shows, each in its own
// shape: whether it is indexing, where deleted files go, the discovery kinds
// that apply, and how many entries a peer still has to exchange with it.
#pragma once

#include <cstdint>

class BencEntity;
class SyncFolder;
class SyncPeer;

// The transfer progress of a folder, or of one peer of it, as the user
// interfaces show it (the user interface listener measures it): the share
// done of the current transfer, the seconds and bytes left, and the rates in
// bytes per second.
struct ProgressFigures {
  int32_t down_percent = 100;
  int32_t up_percent = 100;
  int64_t down_seconds_left = 0;
  int64_t up_seconds_left = 0;
  int64_t down_left = 0;
  int64_t up_left = 0;
  int64_t down_speed = 0;
  int64_t up_speed = 0;
};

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

// The members every folder activity list gives, with the same names:
// "path", "name", "files", "size", "error", "indexing", "status", the speeds
// "up_speed" and "down_speed", the progress "down_status", "up_status",
// "down_eta" and "up_eta" (speeds and progress from `progress`),
// "date_added", "last_modified", the archive's "archive", "archive_files"
// and "archive_size", "paused" and "stopped".
void AddActivityMembers(BencEntity& out, SyncFolder& folder, const ProgressFigures& progress);

}  // namespace folder_facts
