// The devices area of the master folder: reading every device's record with
// its name diff and folder modes, merging them with the records in memory,
// expiring devices not seen for long, noticing devices that need a newer
// program, and writing this device's record (and other devices' name diffs).
#include <unordered_map>
#include <unordered_set>

#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"

namespace {

// A mode counts as default in two cases: the device default is "not added" and the folder is not
// added, or the folder is added with the same mode as the device default. SaveDevice uses this to
// skip writing a mode file for this device when the file would only restate the default.
bool IsDefaultState(const MdFolderMode& mode, int32_t def_mode) {
  return (def_mode == kMdModeNotAdded && !mode.added) || (mode.added && mode.mode == def_mode);
}

}  // namespace

// The gates run in this order: disconnected, manager not ready, no identity, load already running.
// Each one returns false before any area flag or record is touched.
bool SyncMasterFolder::LoadDevices() {
  Log("Loading devices");
  ASSERT_CORE_LOCKED();
  if (disconnected_) {
    Log("[load devices] aborted: MD is disconnected");
    return false;
  }
  if (!host_->IsManagerReady()) {
    Log("[load devices] sync manager is not initialized");
    return false;
  }
  if (waiting_identity_ || !host_->GetIdentity()) {
    Log("[load devices] no identity");
    return false;
  }
  AreaState& area = areas_[kMdAreaDevices];
  if (area.loading) {
    Log("loading devices is already in progress");
    return false;
  }
  // From here to the flag reset at the end there is no early return. While loading is set,
  // SaveDevices and a second LoadDevices both refuse.
  area.loading = true;
  // This starts true so that a missing or unlistable devices directory still saves the records in
  // memory at the end. It becomes false only once the listing succeeds.
  bool changed = true;
  bool incompatible = false;
  PeerID incompatible_peer;  // the first such device, for the listeners
  size_t matched = 0;
  // The count taken before any disk record is read. If fewer memory records are confirmed by disk
  // (matched), the area counts as changed.
  size_t remembered = devices_.size();
  const PeerID own = host_->GetMyPeerId();
  int64_t now = seconds_clock();
  // Folder records by id (the first of an id, as FindFolderInfo answers):
  // every device holds a mode per folder, so look-ups are many.
  std::unordered_map<int64_t, const FolderInfo*> folder_by_id;
  // emplace keeps the first record of a duplicate id, matching what FindFolderInfo answers.
  for (const FolderInfo& f : folders_) folder_by_id.emplace(f.id, &f);
  qstring root = GetFullPath("devices");
  std::vector<qstring> names;
  if (is_directory(root.c_str()) && list_directory(names, root.c_str(), false) == 0) {
    changed = false;
    for (const qstring& name : names) {
      qstring dir = path_join("devices", name);
      BencEntity main;
      if (!LoadBencodeFile(path_, path_join(dir, "info.dat"), &main)) continue;
      qstring diff_path = path_join(dir, "info_diff.dat");
      bool had_diff = is_regular_file(GetFullPath(diff_path).c_str());
      BencEntity diff;
      // A missing or unreadable diff file becomes an empty dict, so LoadDiff works from info.dat
      // alone.
      if (!had_diff || !LoadBencodeFile(path_, diff_path, &diff)) diff.init_dict();
      DeviceInfo d;
      if (d.LoadDiff(main, diff) != 0 || !d.IsValid()) continue;
      bool is_own = d.peer_id == own;
      // Only other devices expire, and a last_seen of -1 is exempt. Example: expiration 100, now
      // 1000, last_seen 850 gives 150 > 100, so the directory is deleted and the record skipped. A
      // memory record for that device is then not matched, which marks the area changed.
      if (!is_own && d.last_seen != -1 && now - d.last_seen > g_settings.md_device_expiration_time) {
        DeleteRecordTree(path_, dir);
        continue;
      }
      // Modes are read only for a device connected on disk, through a handle on its folders
      // directory. A file name must parse as a nonzero id of a known folder, and mode values of 3
      // and above are dropped. The first file of an id appends its mode; later ones replace it
      // through SetFolderMode.
      if (!d.disconnected) {
        qstring modes_dir = path_join(dir, "folders");
        std::vector<qstring> mode_names;
        qstring modes_full = GetFullPath(modes_dir);
        int modes_fd = OpenRecordDirectory(path_, modes_dir);
        if (modes_fd >= 0 && list_directory(mode_names, modes_full.c_str(), false) == 0) {
          std::unordered_set<int64_t> seen;
          for (const qstring& mode_name : mode_names) {
            int64_t id = 0;
            if (parse_int64(mode_name.c_str(), &id) != kParseOk || id == 0 || !folder_by_id.count(id)) continue;
            BencEntity dict;
            FolderMode mode;
            if (!LoadBencodeFileAt(modes_fd, mode_name, path_join(modes_full, mode_name), &dict) ||
                mode.Load(dict) != 0)
              continue;
            if (mode.id == 0 || mode.mode >= 3) continue;
            if (seen.insert(mode.id).second)
              d.folder_modes.push_back(mode);
            else
              d.SetFolderMode(mode);
          }
        }
        // The handle is closed whether or not the listing succeeded.
        close_fd(&modes_fd);
      }
      DeviceInfo* p = FindDeviceInfo(d.peer_id);
      // A mode changed here and not yet saved wins over the file; one held
      // only in memory lives while its folder does.
      auto merge_modes = [&](const DeviceInfo& mem, const DeviceInfo& disk) {
        std::unordered_map<int64_t, const FolderMode*> on_disk;
        for (const FolderMode& m : disk.folder_modes) on_disk.emplace(m.id, &m);
        std::vector<FolderMode> result;
        std::unordered_set<int64_t> taken;
        for (const FolderMode& m : mem.folder_modes) {
          auto from_disk = on_disk.find(m.id);
          if (from_disk != on_disk.end() && !m.IsDirty()) {
            result.push_back(*from_disk->second);
          } else if (auto f = folder_by_id.find(m.id); f != folder_by_id.end() && f->second->status == 0) {
            result.push_back(m);
            changed = true;
          } else {
            continue;
          }
          taken.insert(m.id);
        }
        for (const FolderMode& m : disk.folder_modes)
          if (taken.insert(m.id).second) result.push_back(m);
        return result;
      };
      // This device, connected on disk, keeps its memory record. The name from disk is adopted and
      // passed to the host, and the disk modes are merged in. A diff file is deleted because
      // SaveDevice writes this device's record whole into info.dat.
      if (p && !d.disconnected && p->peer_id == own) {
        if (p->name != d.name) {
          p->SetName(d.name);
          host_->SetDeviceName(d.name.c_str());
        }
        // A memory record that differs from disk is marked dirty so that it is written back over
        // the file.
        if (p->Differs(d)) p->MarkDirty();
        if (connect_mode_initialized_) {
          d.SetDefaultMode(p->def_mode);
          Log("FillDefaultModeForFolders for device '%s' mode = %d", d.peer_id.ToBase32().c_str(), d.def_mode);
          FillDefaultModeForFolders(d, folders_);
        }
        p->folder_modes = merge_modes(*p, d);
        if (p->IsDirtyWithChildren(true)) changed = true;
        if (had_diff) DeleteRecordFile(path_, diff_path);
        matched++;
      } else if (p && !d.disconnected) {
        if (p->min_version != d.min_version && d.min_version > kMdOwnVersion) {
          Log("Incompatible device detected: %s (%s)", d.name.c_str(), d.peer_id.ToBase32().c_str());
        }
        // Recomputed from every record at every load, not only on a change,
        // so that the protection lasts while such a device is known.
        if (d.min_version > kMdOwnVersion && !incompatible) incompatible = true, incompatible_peer = d.peer_id;
        // A name given here and not written yet wins over the file, as a
        // folder mode does: the record from disk would otherwise drop it.
        if (p->IsDirty() && p->name != d.name) {
          d.SetName(p->name);
          changed = true;
        }
        Log("FillDefaultModeForFolders for device '%s' mode = %d", d.peer_id.ToBase32().c_str(), d.def_mode);
        FillDefaultModeForFolders(d, folders_);
        d.folder_modes = merge_modes(*p, d);
        devices_.erase(devices_.begin() + (p - devices_.data()));
        devices_.push_back(std::move(d));
        Log("Replace device info with a new defmode %d", devices_.back().def_mode);
        matched++;
      } else if (p) {
        if (p->peer_id == own) {
          matched++;
          changed = true;
        } else {
          devices_.erase(devices_.begin() + (p - devices_.data()));
        }
      } else if (!d.disconnected) {
        // A connected device not yet in memory is appended and announced. The "connect" stat event
        // is sent once, the first time two or more devices are known.
        Log("new device found  %s (%s)", d.name.c_str(), d.peer_id.ToBase32().c_str());
        if (d.min_version > kMdOwnVersion) {
          Log("Incompatible device detected: %s (%s)", d.name.c_str(), d.peer_id.ToBase32().c_str());
          if (!incompatible) incompatible = true, incompatible_peer = d.peer_id;
        }
        PeerID found = d.peer_id;
        devices_.push_back(std::move(d));
        Tell([&](SyncCoreListener* l) { l->OnNewDeviceFound(found); });
        if (!already_connected_ && devices_.size() >= 2) {
          already_connected_ = true;
          host_->SendStatEvent("syncMD", "connect");
        }
      }
    }
    // Example: 3 records in memory but only 2 confirmed by disk gives matched 2 != remembered 3,
    // so changed.
    if (matched != remembered) changed = true;
  }
  // Listeners hear only transitions of incompatible_, not every load that finds an incompatible
  // device again.
  if (incompatible && !incompatible_) {
    incompatible_ = true;
    Tell([&incompatible_peer](SyncCoreListener* l) { l->OnIncompatibleDeviceDetected(incompatible_peer); });
  } else if (!incompatible && incompatible_) {
    incompatible_ = false;
    Tell([](SyncCoreListener* l) { l->OnIncompatibleDeviceCleared(); });
  }
  area.loaded = true;
  area.loading = false;
  area.reload = false;
  // Saving is skipped while a device needs a newer program; SaveDevices refuses then too.
  if (changed && !incompatible_) SaveDevices();
  Tell([](SyncCoreListener* l) { l->OnDevicesLoaded(); });
  return true;
}

// Gates as in LoadDevices, plus incompatible_ and a load in progress. When disconnected, only this
// device's record is written, without touching the saving flag.
bool SyncMasterFolder::SaveDevices() {
  Log("Saving devices");
  ASSERT_CORE_LOCKED();
  if (!host_->IsManagerReady()) {
    Log("[save devices] sync manager is not initialized");
    return false;
  }
  if (waiting_identity_ || !host_->GetIdentity()) {
    Log("[save devices] no identity");
    return false;
  }
  if (incompatible_) {
    Log("[save devices] incompatible device detected");
    return false;
  }
  AreaState& area = areas_[kMdAreaDevices];
  if (area.loading) {
    Log("[save devices] loading devices is in progress");
    return false;
  }
  if (disconnected_) {
    Log("[save devices] device is disconnected: save self device info");
    DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
    return self ? SaveDevice(*self) : false;
  }
  qv_assert(!area.saving);
  area.saving = true;
  bool ok = true;
  // SaveDevice is called before the && so that one failure does not skip the remaining devices.
  for (DeviceInfo& d : devices_) ok = SaveDevice(d) && ok;
  area.saving = false;
  // A failed write keeps the area's save request: the idle tick tries again.
  area.save = !ok;
  return ok;
}

bool SyncMasterFolder::SaveDevice(DeviceInfo& device) {
  // A record clean together with its modes writes nothing and reports success.
  if (!device.IsDirtyWithChildren(true)) return true;
  qstring dir = path_join("devices", device.peer_id.ToBase32());
  EnsureDirectory(dir);
  bool is_own = device.peer_id == host_->GetMyPeerId();
  bool ok = true;
  if (device.IsDirty()) {
    bool written;
    // This device writes its whole info.dat. Another device gets only a diff against that device's
    // info.dat, which this code merges into and writes back as info_diff.dat.
    if (is_own) {
      written = WriteRecordFile(path_, path_join(dir, "info.dat"), device);
    } else {
      BencEntity main, diff;
      if (!LoadBencodeFile(path_, path_join(dir, "info.dat"), &main)) main.init_dict();
      if (!LoadBencodeFile(path_, path_join(dir, "info_diff.dat"), &diff)) diff.init_dict();
      device.SaveDiff(main, diff);
      written = SaveBencodeFile(path_, path_join(dir, "info_diff.dat"), diff);
    }
    // Only a record written whole becomes clean.
    if (written)
      device.ClearDirty();
    else
      ok = false;
  }
  qstring modes_dir = path_join(dir, "folders");
  if (!device.disconnected) {
    EnsureDirectory(modes_dir);
    for (FolderMode& mode : device.folder_modes) {
      if (!mode.IsDirty()) continue;
      qstring path = path_join(modes_dir, string_fmt("%Ld", mode.id));
      // A mode file is written for another device, for an existing file, or for a non-default
      // mode. Otherwise this device's default mode is only marked clean without a file. A failed
      // write stays dirty for the next save.
      if (!is_own || is_regular_file(GetFullPath(path).c_str()) || !IsDefaultState(mode, device.def_mode)) {
        if (!WriteRecordFile(path_, path, mode)) {
          ok = false;
          continue;
        }
      }
      mode.ClearDirty();
    }
  } else if (qstring full = GetFullPath(modes_dir); is_directory(full.c_str())) {
    remove_directory(full.c_str());
    ReportPathChanged(full);
  }
  return ok;
}

// Deletes every file in this device's folders directory. DisconnectFromMyDevices calls it after
// writing the disconnected record.
void SyncMasterFolder::CleanSelfFolderModes() {
  Log("[clean self folder modes] start");
  qstring dir = path_join(path_join("devices", host_->GetMyPeerId().ToBase32()), "folders");
  std::vector<qstring> names;
  if (!is_directory(GetFullPath(dir).c_str()) || list_directory(names, GetFullPath(dir).c_str(), false) != 0) {
    log_info(0x2000 | kLogDefaultBit,
             "MD[%04X]: [clean self folder modes] can't clean folder modes: directory does'n exists", GetLogId());
    return;
  }
  for (const qstring& name : names) {
    qstring path = path_join(dir, name);
    DeleteRecordFile(path_, path);
    Log("[clean self folder modes] remove file %s", GetFullPath(path).c_str());
  }
}

void SyncMasterFolder::OnDeviceNameChanged(const char* name) {
  Log("Device name changed");
  // This does nothing when disconnected, when the manager is not ready, when no devices are known,
  // or when the name is null. It only renames the memory record and requests no save itself.
  if (disconnected_ || !host_->IsManagerReady() || devices_.empty() || !name) return;
  if (DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId())) self->SetName(name);
}
