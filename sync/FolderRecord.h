// A folder's dictionary in the core state file, read into plain values and
// written back in its fixed key order. What this device cannot use yet (the
// access list, invitations, keys a later version added) is kept as read and
// written back unchanged, so a load and a save lose nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "sync/DiscoverySettings.h"
#include "sync/KnownHosts.h"

class SyncPeer;
class SyncSerializer;

struct FolderRecord {
  uint64_t folder_id = 0;
  int32_t folder_type = 0;
  qstring path;
  // The key's saved form (a dictionary; none when absent). An older layout's
  // top-level "secret" and "pub_key" are moved in here.
  BencEntity key;
  bool paused = false;
  int64_t date_added = 0;
  int64_t last_modified = 0;
  bool selective_sync = false;
  DiscoverySettings discovery;
  KnownHosts::Saved known_hosts;
  // The readable elements of "peers"; each keeps its position in the list as
  // its availability index.
  std::vector<std::shared_ptr<SyncPeer>> peers;
  // The files controller's keys as read, in the order they are written.
  std::vector<std::pair<qstring, BencEntity>> controller_keys;
  bool service_folder = false;

  // Kept as read (none when absent): "acl", "invites", "invite",
  // "folderExData", and every key this version does not know.
  BencEntity acl;
  BencEntity invites;
  BencEntity invite;
  BencEntity folder_ex_data;
  std::vector<std::pair<std::string, BencEntity>> other_keys;  // key bytes as read

  // When not empty, the value of "invite" as its owner wrote it (its keys
  // keep their own order), in place of `invite`.
  std::string invite_bytes;

  // When set, writes the files controller's keys in place of
  // controller_keys (a running folder's controller writes its own).
  std::function<void(SyncSerializer&)> controller_writer;

  // Reads a folder dictionary; values of the wrong type count as absent.
  // False (nothing usable) when `dict` is no dictionary.
  bool Read(const BencEntity& dict);
  // The dictionary from "d" to "e", keys in the fixed order.
  void Write(SyncSerializer& out) const;
  // The keys without "d" and "e".
  void WriteKeys(SyncSerializer& out) const;
};

// The raw bytes of each element of the "folders" list of a core state file,
// in order (empty when the bytes are no dictionary, hold no such list, or an
// element is not one whole value; callers also compare the count with the
// parsed list).
// Folders this build cannot run are written back from these bytes exactly.
std::vector<std::string_view> StoredFolderDictionaries(const void* data, size_t length);

// A folder's last dictionary that was written completely. A save that fails
// half-way writes this one again, so "sync.dat" never holds a truncated
// folder.
class LastGoodFolderDictionary {
 public:
  // Runs `save` into a scratch buffer between "d" and "e"; when it answers
  // true the result is kept and appended to `out`, else the kept one is
  // appended. False only when there is nothing to append.
  bool Write(SyncSerializer& out, const std::function<bool(SyncSerializer&)>& save);
  // The dictionary as it was loaded.
  void Set(std::string_view bytes) { bytes_.assign(bytes.data(), bytes.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};
