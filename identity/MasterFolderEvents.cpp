// The master folder's reactions: record files arriving or removed by peers
// choose which areas are read again; folders of this device added, removed
// or switched change the records; a folder is removed from one device or
// from all; devices are renamed; this device leaves the user's devices.
#include <string.h>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/strfmt.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"

namespace {

// The area whose records live under the path's first component, or -1.
int AreaOfPath(const qstring& relative) {
  // Cuts the path at its first '/', or keeps it whole if there is none. Example:
  // "devices/ABC/info.dat" gives "devices", so kMdAreaDevices; "other/x" gives -1.
  const char* slash = strchr(relative.c_str(), '/');
  qstring first(relative.c_str(), slash ? static_cast<size_t>(slash - relative.c_str()) : relative.size());
  static const struct {
    const char* name;
    int area;
  } kAreas[] = {{"devices", kMdAreaDevices},           {"folders", kMdAreaFolders},
                {"identities", kMdAreaIdentities},     {"notifications", kMdAreaNotifications},
                {"localstorage", kMdAreaLocalStorage}, {"commands", kMdAreaCommands}};
  for (const auto& a : kAreas)
    if (first == a.name) return a.area;
  return -1;
}

}  // namespace

// Logs the handler's name, then refuses only when disconnected.
bool SyncMasterFolder::HandlerRefuses(const char* name) const {
  Log("%s", name);
  if (!disconnected_) return false;
  Log("MD is disconnected");
  return true;
}

void SyncMasterFolder::MarkAreaOfPath(const qstring& relative) {
  int area = AreaOfPath(relative);
  if (area >= 0) areas_[area].reload = true;
}

// The identity is loaded first, even for an empty path. An arrival starts the reload countdown at
// once, whereas a removal only marks its area and waits for the end of the remote batch.
void SyncMasterFolder::OnRecordFileArrived(const qstring& relative) {
  if (HandlerRefuses("OnFileDownloadCompleted")) return;
  if (waiting_identity_) LoadIdentity();
  if (relative.empty()) return;
  MarkAreaOfPath(relative);
  reload_countdown_ = 1;
}

void SyncMasterFolder::OnRecordFileRemoved(const qstring& relative) {
  if (HandlerRefuses("OnRemoteFileRemoved")) return;
  if (relative.empty()) return;
  MarkAreaOfPath(relative);
  removed_files_pending_ = true;
}

// The countdown starts only at the end of a remote batch that removed at least one record file;
// the pending flag is reset first.
void SyncMasterFolder::OnRemoteBatchProcessed() {
  if (HandlerRefuses("OnFinishedProcessingFilesFromRemote")) return;
  if (!removed_files_pending_) return;
  removed_files_pending_ = false;
  if (waiting_identity_) LoadIdentity();
  reload_countdown_ = 1;
}

// The folder's own events reach the master folder as one of its listeners;
// those of other folders are not about records.
void SyncMasterFolder::OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) {
  // Only this master folder's own entries count, and a null entry is ignored.
  if (folder == this && entry) OnRecordFileArrived(entry->GetPathVector().join());
}

void SyncMasterFolder::OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID&) {
  if (folder == this && entry) OnRecordFileRemoved(entry->GetPathVector().join());
}

void SyncMasterFolder::OnSyncFolderBusyEnd(SyncFolder* folder) {
  if (folder == this) OnRemoteBatchProcessed();
}

void SyncMasterFolder::OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) {
  if (HandlerRefuses("OnSyncFolderRemoved")) return;
  // Service folders have no folder records here.
  if (!folder || folder->IsServiceFolder()) return;
  RemoveFolder(static_cast<int64_t>(folder->GetId()), from_all_devices);
}

void SyncMasterFolder::OnSyncFolderInviteGenerated(SyncFolder* folder, const std::shared_ptr<MasterInvite>& invite) {
  if (HandlerRefuses("OnSyncFolderInviteGenerated")) return;
  // With no folder record, or when InviteRecordOf fails, nothing is recorded and no save is
  // requested.
  FolderInfo* record = folder && invite ? FindFolderInfo(static_cast<int64_t>(folder->GetId())) : nullptr;
  MdInviteInfo info;
  if (!record || !InviteRecordOf(*folder, *invite, &info)) return;
  record->AddInvite(info);
  RequestSave(kMdAreaFolders);
}

void SyncMasterFolder::OnSyncFolderSelectiveSyncModeChanged(SyncFolder* folder, bool, bool) {
  if (HandlerRefuses("OnSyncFolderSelectiveSyncModeChanged")) return;
  if (!folder || folder->IsServiceFolder()) return;
  DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
  // Only an existing mode of this device changes. Marking it dirty lets the next device save write
  // it; no save is requested here.
  MdFolderMode* mode = self ? self->FindFolderMode(static_cast<int64_t>(folder->GetId())) : nullptr;
  if (!mode) return;
  int32_t value = folder->IsSelectiveSync() ? kMdModeSelective : kMdModeSyncAll;
  if (mode->mode != value) mode->mode = value, mode->MarkDirty();
}

void SyncMasterFolder::RemoveFolderFromAllDevices(int64_t folder_id) {
  ASSERT_CORE_LOCKED();
  Log("Remove folder (%Ld) from all devices", folder_id);
  if (disconnected_) {
    Log("MD is disconnected");
    return;
  }
  // The removal comes back here as OnSyncFolderRemoved.
  if (FindLocalFolder(folder_id) && host_->RemoveFolderById(static_cast<uint64_t>(folder_id), true)) return;
  RemoveFolder(folder_id, true);
}

void SyncMasterFolder::RemoveFolder(int64_t folder_id, bool from_all_devices) {
  ASSERT_CORE_LOCKED();
  Log("Master Folder: remove folder (%Ld)", folder_id);
  if (disconnected_) {
    Log("MD is disconnected");
    return;
  }
  if (from_all_devices) {
    Log("Master Folder: remove from all devices");
    // Status 1 marks removal from all devices. It is set once; a record that already has status 1
    // requests no save.
    if (FolderInfo* f = FindFolderInfo(folder_id); f && f->status != 1) {
      f->status = 1;
      f->MarkDirty();
      RequestSave(kMdAreaFolders);
    }
  }
  const PeerID own = host_->GetMyPeerId();
  // While the local folder still exists, the host is asked to remove it. The mode of this device
  // is updated in either case.
  if (FindLocalFolder(folder_id)) RemoveFolderFromDevice(folder_id, own);
  RemoveFolderIdFromDevice(folder_id, own);
}

void SyncMasterFolder::RemoveFolderFromDevice(int64_t folder_id, const PeerID& peer) {
  ASSERT_CORE_LOCKED();
  Log("Remove folder (%Ld) from device (%s)", folder_id, peer.ToBase32().c_str());
  if (!FindFolderInfo(folder_id) || !FindDeviceInfo(peer)) {
    Log("Invalid folder or device specified");
    return;
  }
  // Another device only has its mode record updated, while this device has its local folder
  // removed through the host. Both areas are asked to save even when nothing changed.
  if (peer != host_->GetMyPeerId())
    RemoveFolderIdFromDevice(folder_id, peer);
  else if (FindLocalFolder(folder_id))
    host_->RemoveFolderById(static_cast<uint64_t>(folder_id), false);
  RequestSave(kMdAreaFolders);
  RequestSave(kMdAreaDevices);
}

void SyncMasterFolder::RemoveFolderIdFromDevice(int64_t folder_id, const PeerID& peer) {
  DeviceInfo* device = FindDeviceInfo(peer);
  qstring dir = string_fmt("devices/%s/folders", peer.ToBase32().c_str());
  // Nothing happens when the device is unknown or its folders directory does not exist.
  if (!device || !is_directory(GetFullPath(dir).c_str())) return;
  MdFolderMode* mode = device->FindFolderMode(folder_id);
  if (!mode) {
    Log("[RemoveFolderIdFromDevice] did not find folder mode file for folder %Ld on device %s", folder_id,
        peer.ToBase32().c_str());
    return;
  }
  const FolderInfo* record = FindFolderInfo(folder_id);
  // When the folder was removed from all devices, the mode and its file go away. Otherwise the
  // mode is only marked not added and kept, dirty, for the next save.
  if (record && record->status == 1) {
    device->RemoveFolderMode(folder_id);
    DeleteRecordFile(path_, string_fmt("%s/%Ld", dir.c_str(), folder_id));
  } else if (mode->added) {
    mode->added = false;
    mode->MarkDirty();
  }
  RequestSave(kMdAreaDevices);
}

void SyncMasterFolder::RenameDevice(const PeerID& peer, const qstring& name) {
  ASSERT_CORE_LOCKED();
  Log("Rename device (%s)", peer.ToBase32().c_str());
  if (DeviceInfo* device = FindDeviceInfo(peer)) {
    device->SetName(name);
    RequestSave(kMdAreaDevices);
  }
}

bool SyncMasterFolder::DisconnectFromMyDevices() {
  ASSERT_CORE_LOCKED();
  // A second call returns true at once. The "disconnect" stat event is sent only if "connect" was
  // sent.
  if (disconnected_) return true;
  if (already_connected_) host_->SendStatEvent("syncMD", "disconnect");
  Log("Disconnect from my devices");
  // With an identity, this device's record is saved as disconnected and its mode files are
  // removed. A failed save is only logged; a missing own record returns false and leaves the
  // folder connected.
  if (!waiting_identity_) {
    DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
    if (!self) {
      Log("[disconnect] Can't find self device info");
      return false;
    }
    if (!self->disconnected) self->disconnected = true, self->MarkDirty();
    if (!SaveDevice(*self))
      log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: [disconnect] Can't save updated info", GetLogId());
    CleanSelfFolderModes();
  }
  disconnected_ = true;
  return true;
}

void SyncMasterFolder::SetAOD(bool on) {
  Log("Set AOD %d", on ? 1 : 0);
  // The default mode is updated only when this device's record exists.
  if (FindDeviceInfo(host_->GetMyPeerId())) UpdateDefaultMode();
}

void SyncMasterFolder::Remove(bool from_all_devices, bool remove_files) {
  Log("remove Master Folder");
  // The copy taken before the base removal is the tree deleted afterwards.
  qstring root = path_;
  SyncFolder::Remove(from_all_devices, remove_files);
  delete_tree(root.c_str());
}

void SyncMasterFolder::Shutdown() {
  Log("shutdown Master Folder");
  // Takes the core lock itself, saves what changed, then stops listening.
  CoreLock lock;
  SaveChanged();
  host_->GlobalListeners().Remove(this);
  listening_ = false;
}
