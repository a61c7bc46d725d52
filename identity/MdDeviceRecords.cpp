// Device and folder-mode records (see MdDeviceRecords.h).
#include "identity/MdDeviceRecords.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/bencoding.h"
#include "identity/MdFields.h"
#include "identity/MdFolderRecords.h"

// Missing keys keep the record's present values, because ReadRecordInt32 starts from them. A key
// of the wrong type fails the whole load with 1, before the dirty flag is cleared. Any non-zero
// stored "added" counts as true.
int MdFolderMode::Load(const BencEntity& dict) {
  int32_t added_value = 0;
  if (!ReadRecordInt(dict, "id", &id) || !ReadRecordInt32(dict, "mode", &mode) ||
      !ReadRecordInt32(dict, "added", &added_value))
    return 1;
  added = added_value != 0;
  ClearDirty();
  return 0;
}

int MdFolderMode::Save(BencEntity& dict) const {
  WriteRecordInt(dict, "id", id);
  WriteRecordInt(dict, "mode", mode);
  WriteRecordInt(dict, "added", added ? 1 : 0);
  return 0;
}

int MdDeviceInfo::Load(const BencEntity& dict) {
  qstring id_text;
  if (!ReadRecordText(dict, "peerid", &id_text)) return 1;
  peer_id.FromString(id_text.c_str());
  int32_t left = 0;
  if (!ReadRecordInt32(dict, "disconnected", &left)) return 1;
  disconnected = left != 0;
  // A device that left stores only its id and this flag, so the other fields are neither read nor
  // reset here and keep whatever they held.
  if (disconnected) {
    ClearDirty();
    return 0;
  }
  int64_t cur = 0, min = 0;
  int32_t mode = kMdModeUnset, aod = 0;
  // type and last_seen are reset so that a file without them reads as 0 and -1, not as the
  // previous load's values. Name, address and disk figures are not reset and keep theirs when
  // their key is missing.
  type = 0;
  last_seen = -1;
  if (!ReadRecordText(dict, "name", &name) || !ReadRecordInt(dict, "cur_version", &cur) ||
      !ReadRecordInt(dict, "min_version", &min) || !ReadRecordInt32(dict, "def_mode", &mode) ||
      !ReadRecordInt32(dict, "aod", &aod) || !ReadRecordText(dict, "ip", &ip) || !ReadRecordText(dict, "mac", &mac) ||
      !ReadRecordInt(dict, "total_space", &total_space) || !ReadRecordInt(dict, "free_space", &free_space) ||
      !ReadRecordInt(dict, "used_by_sync", &used_by_sync) || !ReadRecordInt32(dict, "type", &type) ||
      !ReadRecordInt32(dict, "last_seen", &last_seen))
    return 1;
  cur_version = static_cast<uint32_t>(cur);
  min_version = static_cast<uint32_t>(min);
  // An explicit def_mode wins, and only an unset one looks at aod. Example: no def_mode key and
  // aod 1 gives kMdModeSyncAll (2); def_mode 1 with aod 1 stays 1; no def_mode and aod 0 stays
  // kMdModeUnset (-1).
  def_mode = mode == kMdModeUnset && aod != 0 ? kMdModeSyncAll : mode;
  ClearDirty();
  return 0;
}

int MdDeviceInfo::LoadDiff(const BencEntity& main, const BencEntity& diff) {
  // A failed main load ends here with its code. The diff's name replaces the file's only when it
  // is present and readable; a malformed name in the diff is ignored, not an error.
  if (int code = Load(main)) return code;
  qstring diff_name;
  if (diff.find("name") && ReadRecordText(diff, "name", &diff_name)) name = diff_name;
  return 0;
}

int MdDeviceInfo::Save(BencEntity& dict) const {
  WriteRecordText(dict, "peerid", peer_id.ToBase32());
  WriteRecordInt(dict, "disconnected", disconnected ? 1 : 0);
  if (disconnected) return 0;
  WriteRecordText(dict, "name", name);
  // aod is 1 exactly when the default mode is sync-all, which Load turns back into kMdModeSyncAll
  // for a record whose def_mode is unset.
  WriteRecordInt(dict, "aod", def_mode == kMdModeSyncAll ? 1 : 0);
  WriteRecordInt(dict, "cur_version", cur_version);
  WriteRecordInt(dict, "min_version", min_version);
  WriteRecordInt(dict, "def_mode", def_mode);
  WriteRecordText(dict, "ip", ip);
  WriteRecordText(dict, "mac", mac);
  WriteRecordInt(dict, "total_space", total_space);
  WriteRecordInt(dict, "free_space", free_space);
  WriteRecordInt(dict, "used_by_sync", used_by_sync);
  WriteRecordInt(dict, "type", type);
  WriteRecordInt(dict, "last_seen", last_seen);
  return 0;
}

int MdDeviceInfo::SaveDiff(const BencEntity& main, BencEntity& diff) const {
  // The name compared is the one already in the diff when there is one, else the device file's.
  // The name is written on a mismatch or an unreadable present value, so an unchanged name adds
  // nothing.
  if (disconnected) return 0;
  qstring present;
  if (diff.find("name")) {
    if (!ReadRecordText(diff, "name", &present) || present != name) WriteRecordText(diff, "name", name);
  } else {
    if (!ReadRecordText(main, "name", &present) || present != name) WriteRecordText(diff, "name", name);
  }
  return 0;
}

bool MdDeviceInfo::IsValid() const {
  if (peer_id.IsZero()) return false;
  return disconnected || !name.empty();
}

bool MdDeviceInfo::Differs(const MdDeviceInfo& o) const {
  return cur_version != o.cur_version || min_version != o.min_version || def_mode != o.def_mode || ip != o.ip ||
         mac != o.mac || total_space != o.total_space || free_space != o.free_space || used_by_sync != o.used_by_sync ||
         type != o.type || last_seen != o.last_seen;
}

void MdDeviceInfo::SetName(const qstring& value) {
  if (name == value) return;
  name = value;
  MarkDirty();
}

void MdDeviceInfo::SetIp(const qstring& value) {
  if (ip == value) return;
  ip = value;
  MarkDirty();
}

void MdDeviceInfo::SetMac(const qstring& value) {
  if (mac == value) return;
  mac = value;
  MarkDirty();
}

void MdDeviceInfo::SetDefaultMode(int32_t mode) {
  if (def_mode == mode) return;
  def_mode = mode;
  MarkDirty();
  for (MdFolderMode& m : folder_modes) m.MarkDirty();
}

MdFolderMode* MdDeviceInfo::FindFolderMode(int64_t folder_id) {
  for (MdFolderMode& m : folder_modes)
    if (m.id == folder_id) return &m;
  return nullptr;
}

// Neither path marks the device itself dirty. An appended copy keeps the dirty state it came with,
// and an update marks only the present record, once per changed field.
void MdDeviceInfo::SetFolderMode(const MdFolderMode& mode) {
  MdFolderMode* present = FindFolderMode(mode.id);
  if (!present) {
    folder_modes.push_back(mode);
    return;
  }
  if (present->added != mode.added) {
    present->added = mode.added;
    present->MarkDirty();
  }
  if (present->mode != mode.mode) {
    present->mode = mode.mode;
    present->MarkDirty();
  }
}

void MdDeviceInfo::RemoveFolderMode(int64_t folder_id) {
  auto it =
      std::find_if(folder_modes.begin(), folder_modes.end(), [&](const MdFolderMode& m) { return m.id == folder_id; });
  if (it == folder_modes.end()) return;
  // The erased record can no longer carry a dirty flag, so the device is marked instead.
  MarkDirty();
  folder_modes.erase(it);
}

bool MdDeviceInfo::IsDirtyWithChildren(bool with_children) const {
  if (IsDirty()) return true;
  if (!with_children) return false;
  return std::any_of(folder_modes.begin(), folder_modes.end(), [](const MdFolderMode& m) { return m.IsDirty(); });
}

void MdDeviceInfo::ClearDirtyWithChildren(bool with_children) {
  ClearDirty();
  if (!with_children) return;
  for (MdFolderMode& m : folder_modes) m.ClearDirty();
}

void FillDefaultModeForFolders(MdDeviceInfo& device, const std::vector<MdFolderInfo>& folders) {
  // present starts with the device's own folder ids. Inserting each folder id as well skips a
  // folder that already has a mode and any repeat of an id in the list.
  std::unordered_set<int64_t> present;
  for (const MdFolderMode& m : device.folder_modes) present.insert(m.id);
  for (const MdFolderInfo& f : folders) {
    if (f.IsRemoved() || !present.insert(f.id).second) continue;
    MdFolderMode mode;
    mode.ClearDirty();
    if (mode.id != f.id) mode.id = f.id, mode.MarkDirty();
    if (mode.mode != device.def_mode) mode.mode = device.def_mode, mode.MarkDirty();
    // Example: a default of kMdModeSelective (1) gives mode 1 with added true; kMdModeNotAdded (0)
    // gives mode 0 with added false. The final ClearDirty leaves each new record clean whatever
    // was marked above.
    bool added = device.def_mode != kMdModeNotAdded;
    if (mode.added != added) mode.added = added, mode.MarkDirty();
    mode.ClearDirty();
    device.folder_modes.push_back(mode);
  }
}
