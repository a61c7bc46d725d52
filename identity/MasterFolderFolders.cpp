// The folders area of the master folder: reading the folder records with
// their invitations and requests from disk, merging them into the records in
// memory, and writing back what changed.
#include <fcntl.h>

#include <algorithm>

#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

// Appends the records of the "dat" files of a directory (relative to the
// root) that load and pass the check.
template <typename R, typename Check>
void LoadRecords(const qstring& root, const qstring& dir, std::vector<R>* out, Check check) {
  // Only names with the "dat" extension are read. Files that fail to load, to parse or the check
  // are skipped without a log.
  qstring full = path_join(root, dir);
  if (!is_directory(full.c_str())) return;
  std::vector<qstring> names;
  list_directory(names, full.c_str(), false);
  for (const qstring& name : names) {
    const char* ext = get_file_extension(name.c_str());
    if (!ext || strcmp(ext, "dat") != 0) continue;
    BencEntity dict;
    R record;
    if (!LoadBencodeFile(root, path_join(dir, name), &dict) || record.Load(dict) != 0 || !check(record)) continue;
    out->push_back(std::move(record));
  }
}

// Writes a record that changed, or whose file is missing, by the record-file
// rule; only a record written whole becomes clean, so a failed one is tried
// again. False when the write failed.
bool WriteChanged(const qstring& root, const qstring& rel, MdSerializable& record) {
  // A clean record is still rewritten when its file is missing.
  if (!record.IsDirty() && is_regular_file(path_join(root, rel).c_str())) return true;
  if (!WriteRecordFile(root, rel, record)) return false;
  record.ClearDirty();
  return true;
}

}  // namespace

void SyncMasterFolder::LoadInvitesAndRequests(const qstring& folder_dir, std::vector<InviteInfo>* invites,
                                              std::vector<RequestInfo>* requests) {
  int64_t now = seconds_clock();
  // An invitation must be usable at this moment and have a key text. A request must be usable, and
  // both its invitation and user id must be valid.
  LoadRecords(path_, path_join(folder_dir, "invites"), invites, [&](const InviteInfo& i) {
    if (!i.IsUsable(now)) return false;
    if (IsRecordKeyText(i.key)) return true;
    Log("refused an invitation record whose key is not a key text");
    return false;
  });
  LoadRecords(path_, path_join(folder_dir, "requests"), requests, [&](const RequestInfo& r) {
    if (!r.IsUsable()) return false;
    if (IsRecordKeyText(r.invite) && IsRecordUserId(r.user_id)) return true;
    Log("refused a request record whose invitation or user id is not valid");
    return false;
  });
}

void SyncMasterFolder::MergeInvitesAndRequests(FolderInfo& p, const std::vector<InviteInfo>& invites,
                                               const std::vector<RequestInfo>& requests) {
  // Invitations already known by key are skipped. A new one is added, and when the folder exists
  // here by share id, a live invitation is given to it too.
  for (const InviteInfo& i : invites) {
    if (p.FindInvite(i.key)) continue;
    p.AddInvite(i);
    // The folder here answers the invitation too.
    SyncFolder* folder = p.key ? FolderRegistry::Instance().FindByShareId(p.key->GetShareId()) : nullptr;
    if (!folder) continue;
    if (std::shared_ptr<MasterInvite> live = MakeRecordInvite(*folder, i.invite))
      folder->AddMasterInvite(live);
    else
      log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Folder (%Lu) failed to construct MasterInvite",
               GetLogId(), static_cast<uint64_t>(p.id));
  }
  // Each request is matched against the invitations after the merge above. A known request whose
  // invitation is gone is removed, and a new request with an invitation is added and its decision
  // applied. A request with neither is ignored.
  for (const RequestInfo& q : requests) {
    MdInviteInfo* inv = p.FindInvite(q.invite);
    MdRequestInfo* old = p.FindRequest(q.user_id, q.invite);
    if (old && !inv) {
      p.RemoveRequest(q.user_id, q.invite);
    } else if (old && inv) {
      // Permissions only rise from 1 to 2 or 3. Example: stored 1, disk 3 gives 3 and dirty;
      // stored 2, disk 1 stays 2.
      if (old->permissions == 1 && (q.permissions == 2 || q.permissions == 3)) {
        old->MarkDirty();
        old->permissions = q.permissions;
      }
    } else if (!old && inv) {
      p.AddRequest(q);
      ApplyDecisionFromRecord(p, q);
    }
  }
}

bool SyncMasterFolder::LoadFolders() {
  Log("Loading folder");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("load folders")) {
    Log("Failed to load folders");
    return false;
  }
  AreaState& area = areas_[kMdAreaFolders];
  if (area.loading) {
    Log("loading folders is already in progress");
    return false;
  }
  area.loading = true;
  qstring root = GetFullPath("folders");
  std::vector<qstring> names;
  int folders_fd = OpenRecordDirectory(path_, "folders");
  if (folders_fd >= 0 && list_directory(names, root.c_str(), false) == 0) {
    for (const qstring& name : names) {
      int64_t id = 0;
      qstring dir = path_join("folders", name);
      if (parse_int64(name.c_str(), &id) != kParseOk || id == 0) continue;
      // Each folder directory is opened relative to the folders handle, and O_NOFOLLOW keeps a
      // symbolic link from being entered.
      int folder_fd = openat(folders_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder_fd < 0) continue;
      FolderInfo* p = FindFolderInfo(id);
      // Once initialized, a record edited in memory and not yet saved wins over its file.
      if (p && initialized_ && p->IsDirty()) {
        Log("Folder %s (id %Ld) is updated in memory, don't load it", p->name.c_str(), id);
        close_fd(&folder_fd);
        continue;
      }
      BencEntity dict;
      FolderInfo r;
      bool read = LoadBencodeFileAt(folder_fd, "info.dat", GetFullPath(path_join(dir, "info.dat")), &dict);
      close_fd(&folder_fd);
      if (!read || r.Load(dict) != 0 || !r.IsValid()) continue;
      std::vector<InviteInfo> invites;
      std::vector<RequestInfo> requests;
      LoadInvitesAndRequests(dir, &invites, &requests);
      if (!p) {
        Log("Master Folder: new folder found");
        r.SetInvites(invites);
        r.SetRequests(requests);
        folders_.push_back(std::move(r));
        continue;
      }
      DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
      // A disk removal is only logged while this device still holds a mode for the folder. A
      // removal made in memory survives a disk record without it and is marked dirty to be written
      // back.
      if (r.status == 1 && self && self->FindFolderMode(id)) {
        // Removing the local folder is the folder-change step's; the record
        // keeps the removal.
        Log("Folder %s (id %Ld) was removed from all devices", r.name.c_str(), id);
      } else if (p->status == 1 && r.status != 1) {
        r.status = 1;
        r.MarkDirty();
      }
      // The earliest known create time is kept, where 0 in memory counts as unknown. Example:
      // memory 100, disk 150 gives 100, marked dirty.
      if (p->create_time > 0 && p->create_time < r.create_time) {
        r.create_time = p->create_time;
        r.MarkDirty();
      }
      MergeInvitesAndRequests(*p, invites, requests);
      // was_dirty is taken before the lists are copied into r. If nothing was dirty before, any
      // dirtiness r shows comes from the copy itself and is cleared, so an unchanged folder is not
      // rewritten.
      bool was_dirty = p->IsDirtyWithChildren(true) || r.IsDirtyWithChildren(true);
      r.SetInvites(p->invites);
      r.SetRequests(p->requests);
      if (!was_dirty && r.IsDirtyWithChildren(true)) r.ClearDirtyWithChildren(true);
      *p = std::move(r);
    }
  }
  close_fd(&folders_fd);
  qv_assert(area.loading);
  area.loading = false;
  area.loaded = true;
  area.reload = false;
  // Runs after every load; it writes dirty records and any whose info.dat is missing.
  SaveFolders();
  return true;
}

// Gates as in LoadFolders, plus a load in progress. Each folder's directories are created before
// its records are written.
bool SyncMasterFolder::SaveFolders() {
  Log("Saving folders");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("save folders")) {
    Log("Failed to save folders: %s", "folders");
    return false;
  }
  AreaState& area = areas_[kMdAreaFolders];
  if (area.loading) {
    Log("[save folders] loading folder is in progress");
    return false;
  }
  qv_assert(!area.saving);
  area.saving = true;
  bool ok = true;
  int64_t now = seconds_clock();
  EnsureDirectory("folders");
  for (FolderInfo& f : folders_) {
    qstring dir = string_fmt("folders/%Ld", f.id);
    EnsureDirectory(dir);
    ok = WriteChanged(path_, path_join(dir, "info.dat"), f) && ok;
    if (!f.invites.empty()) {
      EnsureDirectory(path_join(dir, "invites"));
      // i advances only when an invitation is kept, because erase shifts the rest down. Example:
      // [a unusable, b] erases a, and b, now at 0, is checked next.
      for (size_t i = 0; i < f.invites.size();) {
        InviteInfo& invite = f.invites[i];
        if (!invite.IsUsable(now)) {
          f.invites.erase(f.invites.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        i++;
        // A record with an invalid key is not written but is marked clean, so it no longer counts
        // as changed.
        if (!IsRecordKeyText(invite.key)) {
          Log("Folder (%Ld) invitation with a key that is not a key text is not written", f.id);
          invite.ClearDirty();
          continue;
        }
        ok = WriteChanged(path_, path_join(dir, qstring(qstring("invites/") + invite.FileName())), invite) && ok;
      }
    }
    if (!f.requests.empty()) {
      EnsureDirectory(path_join(dir, "requests"));
      for (RequestInfo& request : f.requests) {
        // As with invitations, an invalid request is not written but is marked clean.
        if (!IsRecordKeyText(request.invite) || !IsRecordUserId(request.user_id)) {
          Log("Folder (%Ld) request with an invitation or user id that is not valid is not written", f.id);
          request.ClearDirty();
          continue;
        }
        qstring path = path_join(dir, qstring(qstring("requests/") + request.FileName()));
        ok = WriteChanged(path_, path, request) && ok;
      }
    }
  }
  qv_assert(area.saving);
  area.saving = false;
  // A failed write keeps the area's save request: the idle tick tries again.
  area.save = !ok;
  return ok;
}
