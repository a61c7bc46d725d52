// Conflict names on disk: when two entries want one name on disk, one keeps
// its sync name but is shown as "<base>.Conflict<n>.<ext>"; when the clash
// goes away it gets its own name back (a FixConflictNameJob).
#include <cerrno>
#include <cstring>

#include "files/FilesControllerMessages.h"
#include "files/FixConflictNameJob.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "foundation/paths.h"
#include "foundation/strfmt.h"
#include "platform/Unicode.h"
#include "transfer/SyncFileInfo.h"

namespace {

// The file-name limit of the shortened names.
constexpr size_t kNameLimit = 245;
// How many conflict names are tried before the last one is taken as it is.
constexpr int kMaxConflictTries = 10000;

// The first `n` bytes of the text, cut back to a character boundary.
qstring utf8_prefix(const qstring& text, size_t n) {
  if (n >= text.size()) return text;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n--;
  return qstring(text.data(), n);
}

}  // namespace

qstring SyncFilesController::MakeConflictName(const qstring& name, int n, bool keep_tail) const {
  const char* dot = strrchr(name.c_str(), '.');
  qstring base = dot ? qstring(name.c_str(), static_cast<size_t>(dot - name.c_str())) : name;
  qstring extension = dot ? qstring(dot + 1) : qstring();
  qstring suffix = n ? string_fmt(".Conflict%d", n) : qstring(".Conflict");
  qstring tail = dot ? qstring(suffix + "." + extension) : suffix;
  if (keep_tail && base.size() + tail.size() > kNameLimit)
    base = utf8_prefix(base, tail.size() < kNameLimit ? kNameLimit - tail.size() : 0);
  return qstring(base + tail);
}

void SyncFilesController::SetConflictName(SyncFileEntry* entry) {
  qstring sync_name = entry->GetName();
  qstring name = GetFsName(sync_name);
  qstring parent = PathVector(entry->GetPath()).parent();
  const char* type = SyncFileEntry::TypeName(entry->GetType());
  if (entry->GetType() == SyncFileEntry::kStream) {
    entry->ClearNameOnDisk();
    if (name != sync_name) {
      Journal("setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = %s", name.c_str(),
              entry->GetLogicalPath().c_str(), entry->GetEffectiveState(), type);
      entry->SetNameOnDisk(name.c_str());
    }
    return;
  }
  qstring candidate = name;
  qstring full = path_join(parent, candidate);
  for (int i = 0; i < kMaxConflictTries && CheckFsDuplicates(entry, full, candidate); i++) {
    candidate = MakeConflictName(name, i, true);
    full = path_join(parent, candidate);
  }
  // The version recorded on disk stood for the object under the former name:
  // under another name nothing of a version not yet downloaded is there.
  if (candidate != entry->GetNameOnDisk() && !entry->IsDownloaded() && !entry->GetPlaceholderInfo().IsEmpty())
    entry->ClearPlaceholderInfo();
  if (candidate == sync_name) {
    entry->ClearNameOnDisk();
    return;
  }
  Journal("setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = %s", candidate.c_str(),
          entry->GetLogicalPath().c_str(), entry->GetEffectiveState(), type);
  entry->SetNameOnDisk(candidate.c_str());
  if (entry->IsCreated()) QueueJob(new NotifyConflictNameMessage(full));
}

bool SyncFilesController::CheckFsDuplicates(SyncFileEntry* entry, const qstring& full_path, const qstring& name) {
  SyncNode* node = entry->GetNode();
  if (!node && tree_) node = tree_->FindNode(entry->GetLogicalPath().c_str());
  if (node && node->parent) {
    SyncNode* parent = node->parent;
    for (uint32_t i = 0; i < parent->children.size(); i++) {
      SyncNode* child = parent->children[i];
      // The entry's own node (a detached copy of a tree entry finds it by path).
      if (child == node) continue;
      const char* on_disk = child->name_on_disk ? child->name_on_disk : child->name;
      if (strcmp(on_disk, name.c_str()) != 0) continue;
      SyncFileEntry* other = child->entry;
      if (!other || other == entry || !other->IsCreated()) continue;
      Journal("Check fs duplicates for tree path \"%s\", fs path \"%s\" is used by another entry \"%s\"",
              entry->GetLogicalPath().c_str(), full_path.c_str(), other->GetLogicalPath().c_str());
      return true;
    }
  }
  // A job running beside this one chose the name and will put it in the tree.
  auto claim = claimed_disk_paths_.find(full_path);
  if (claim != claimed_disk_paths_.end() && claim->second != entry) {
    Journal("Check fs duplicates for tree path \"%s\", fs path \"%s\" is taken by an entry being applied",
            entry->GetLogicalPath().c_str(), full_path.c_str());
    return true;
  }
  // No entry holds the name; the disk may hold an object no entry knows.
  SyncFileInfo at(full_path.c_str());
  qstring suffixed = entry->AppendPlaceholderExtension(full_path.c_str());
  SyncFileInfo at_suffix(suffixed.c_str());
  Journal("Check fs duplicates, fp: %s (%d %d), suffix: %s (%d %d)", full_path.c_str(), at.Exists() ? 1 : 0,
          at.error == 0 ? 1 : 0, suffixed.c_str(), at_suffix.Exists() ? 1 : 0, at_suffix.error == 0 ? 1 : 0);
  // A folder holds nothing of its own: one already at the path is the folder
  // a created folder entry stands for, whoever made it (what is inside is
  // indexed on its own). A deletion never takes an unknown folder.
  if (at.error == 0 && entry->GetType() == SyncFileEntry::kFolder && entry->GetState() == SyncFileEntry::kCreated &&
      at.GetEntryType() == ENTRY_FOLDER)
    return false;
  // Anything there that is not the entry's own keeps its name.
  return at.Exists() && !IsOwnObject(*entry, at);
}

void SyncFilesController::ClaimDiskPath(const qstring& full_path, const SyncFileEntry* claimant) {
  claimed_disk_paths_[full_path] = claimant;
}

void SyncFilesController::ReleaseDiskPath(const qstring& full_path, const SyncFileEntry* claimant) {
  auto it = claimed_disk_paths_.find(full_path);
  if (it != claimed_disk_paths_.end() && it->second == claimant) claimed_disk_paths_.erase(it);
}

bool SyncFilesController::IsOwnObject(const SyncFileEntry& entry, const SyncFileInfo& at) {
  if (at.error != 0) return false;
  // The version the entry records on disk: its own when complete, else the
  // one it replaces (a newer version being downloaded).
  const bool recorded = entry.IsDownloaded() || !entry.GetPlaceholderInfo().IsEmpty();
  if (recorded && !entry.IsModifiedOnDisk(at) && (!entry.GetFileId().IsValid() || entry.GetFileId() == at.GetFileId()))
    return true;
  // The entry's own version, put in place by a job or download whose
  // completion was never recorded (the process ended in between, leaving the
  // entry marked with a file-system error and no version recorded on disk):
  // the put-in-place gave a file the entry's size and time, an empty file its
  // time, a link its target.
  const int type = entry.GetType();
  if ((type != SyncFileEntry::kFile && type != SyncFileEntry::kEmpty && type != SyncFileEntry::kSymlink) ||
      entry.IsDownloaded())
    return false;
  return PlaceholderVersionInfo::MatchesFileInfo(PlaceholderVersionInfo::OfVersion(entry), at);
}

bool SyncFilesController::FixConflictName(SyncFileEntry* entry) {
  SyncNode* node = entry->GetNode();
  if (!node || !node->parent) return false;
  qstring on_disk = entry->GetNameOnDisk();
  SyncNode* parent = node->parent;
  for (uint32_t i = 0; i < parent->children.size(); i++) {
    SyncNode* child = parent->children[i];
    SyncFileEntry* s = child->entry;
    if (!s || s == entry || s->GetType() == SyncFileEntry::kStream || !s->IsDownloaded()) continue;
    const char* stored = s->GetStoredNameOnDisk();
    if (!stored) continue;
    qstring wanted = GetFsName(s->GetName());
    if (wanted == stored) continue;
    if (CompareUTF8CaseInsensitive(wanted.c_str(), on_disk.c_str()) != 0) continue;
    entry->ClearNameOnDisk();
    Journal("Will try to fix conflict name for entry \"%s\"", s->GetPath().c_str());
    QueueJob(new FixConflictNameJob(s));
    return true;
  }
  return false;
}
