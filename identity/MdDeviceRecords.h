// The master folder's records of the user's devices: one per device (its
// id, name, program versions, default folder mode, address, disk figures and
// last-seen time) with one folder-mode record per shared folder.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/templates.h"
#include "identity/MdSerializable.h"
#include "sync/PeerID.h"

class MdFolderInfo;

// Folder modes: how a folder is on one device.
enum MdFolderModeValue : int32_t {
  kMdModeUnset = -1,
  kMdModeNotAdded = 0,
  kMdModeSelective = 1,
  kMdModeSyncAll = 2,
};

// This program's version (2.3.7) and the oldest one it works with.
constexpr uint32_t kMdOwnVersion = 0x2030007;
constexpr uint32_t kMdMinVersion = 0x2000000;

class MdFolderMode : public MdSerializable {
 public:
  int Load(const BencEntity& dict) override;
  int Save(BencEntity& dict) const override;
  uint32_t GetType() const override { return kMdAreaDevices; }

  int64_t id = 0;
  int32_t mode = kMdModeUnset;
  bool added = false;
};

class MdDeviceInfo : public MdSerializable {
 public:
  int Load(const BencEntity& dict) override;
  // Load of the device's own file, then a "name" of the diff.
  int LoadDiff(const BencEntity& main, const BencEntity& diff) override;
  int Save(BencEntity& dict) const override;
  // The diff carries the name whenever it differs from the device's file.
  int SaveDiff(const BencEntity& main, BencEntity& diff) const override;
  uint32_t GetType() const override { return kMdAreaDevices; }

  // A non-zero id, and a name unless the device left.
  bool IsValid() const;
  // Any of the versions, default mode, address, disk figures, type or
  // last-seen time differs (name, id and folder modes are not compared).
  bool Differs(const MdDeviceInfo& other) const;
  void SetName(const qstring& value);
  void SetIp(const qstring& value);
  void SetMac(const qstring& value);
  // A new default mode marks the device and all its folder modes dirty.
  void SetDefaultMode(int32_t mode);
  // Takes over the added flag and mode of a present mode with the same id,
  // else appends a copy.
  void SetFolderMode(const MdFolderMode& mode);
  void RemoveFolderMode(int64_t folder_id);
  MdFolderMode* FindFolderMode(int64_t folder_id);
  bool IsDirtyWithChildren(bool with_children) const;
  void ClearDirtyWithChildren(bool with_children);

  bool disconnected = false;
  qstring name;
  PeerID peer_id;
  uint32_t cur_version = 0;
  uint32_t min_version = 0;
  int32_t def_mode = kMdModeNotAdded;
  qstring ip;
  qstring mac;
  int64_t total_space = 0;
  int64_t free_space = 0;
  int64_t used_by_sync = 0;
  int32_t type = 2;
  int32_t last_seen = -1;
  std::vector<MdFolderMode> folder_modes;
};

// Gives the device a clean folder mode of its default mode for every live
// folder it has none for.
void FillDefaultModeForFolders(MdDeviceInfo& device, const std::vector<MdFolderInfo>& folders);
