// The running folders of this device, in priority order (highest first).
// The sync manager enters every folder it runs and takes it out again when
// it removes it (it owns the folder objects); any code of the sync layer or
// above finds a running folder here: by id, by share id, by path, by a file
// inside it, or by the info hash of a transfer the session has loaded.
// Sync thread, core lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

class SyncFolder;

class FolderRegistry {
 public:
  // The process's registry.
  static FolderRegistry& Instance();

  const std::vector<SyncFolder*>& All() const { return folders_; }
  std::vector<SyncFolder*>::const_iterator begin() const { return folders_.begin(); }
  std::vector<SyncFolder*>::const_iterator end() const { return folders_.end(); }
  size_t size() const { return folders_.size(); }
  bool empty() const { return folders_.empty(); }
  bool Contains(const SyncFolder* folder) const;

  // Enters the folder after those of the same or a higher priority; false
  // (and nothing changes) when it is null or listed already.
  bool Add(SyncFolder* folder);
  // Takes the folder out; false when it was not listed.
  bool Remove(SyncFolder* folder);
  // Takes every folder out, in order; their owner deletes them.
  std::vector<SyncFolder*> TakeAll();

  // The folder with this id; `index` (when given) its place, or -1.
  SyncFolder* FindById(uint64_t id, int64_t* index = nullptr) const;
  // The folder whose key has this share id (an empty id finds none).
  SyncFolder* FindByShareId(const Vector<uint8_t>& share_id) const;
  // The folder at this path (normal form compared).
  SyncFolder* FindByPath(const char* path) const;
  // The first folder with a files controller whose directory holds the path.
  SyncFolder* FindForFile(const char* path) const;
  // The folder whose key names the transfer the session has loaded for this
  // info hash; takes the network lock.
  SyncFolder* FindByInfoHash(const uint8_t info_hash[20]) const;

 private:
  std::vector<SyncFolder*> folders_;
};
