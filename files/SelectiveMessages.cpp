// The requests of a selective folder (see SelectiveMessages.h).
#include "files/SelectiveMessages.h"

#include <vector>

#include "files/DeviceRemovalJobs.h"
#include "files/FilesControllerListener.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "platform/PlaceholderProgress.h"
#include "runtime/UsageReports.h"

namespace {

constexpr uint16_t kRecheck = SyncFileEntry::kDirty | SyncFileEntry::kFsError;

bool is_file(const SyncFileEntry* e) { return e->GetType() == SyncFileEntry::kFile; }

// The entry's disk work runs again, from a clean file-id map entry.
void recheck(SyncFilesController* c, SyncFileEntry* e) {
  e->SetFlag(kRecheck, true);
  c->QueueFileEntryJob(e);
}

void say_selected(SyncFilesController* c, SyncFileEntry* e, const char* form) {
  c->Journal(form, e->GetPath().c_str());
}

// A request is on disk once it is answered: what it changed of the entry,
// the folders above it and everything below it is written now, not with the
// next batch, so that a process ended right after still has it.
void save_request(SyncFilesController* c, SyncFileEntry* entry) {
  std::vector<SyncFileEntry*> changed;
  for (SyncNode* n = entry->GetNode()->parent; n && n->entry; n = n->parent) changed.push_back(n->entry);
  for (SyncTreeIterator it(entry->GetNode()); !it.Done(); it.Next())
    if (it.Get()->entry) changed.push_back(it.Get()->entry);
  c->SaveEntriesNow(changed);
}

}  // namespace

// ---------------------------------------------------------------------------
// With placeholders

void SelectFileForDownloadMessage::Execute(SyncFilesController* c) {
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return;
  c->Journal("select for download path: \"%s\" type: %s placeholder: %d, state: %d", entry->GetPath().c_str(),
             SyncFileEntry::TypeName(entry->GetType()), entry->HasFlag(SyncFileEntry::kPlaceholder) ? 1 : 0,
             entry->GetEffectiveState());
  if (!entry->IsCreated()) return;
  if (entry->HasFlag(SyncFileEntry::kPlaceholder))
    SelectPlaceholder(c, entry);
  else
    SelectSubtree(c, entry);
  save_request(c, entry);
}

void SelectFileForDownloadMessage::SelectSubtree(SyncFilesController* c, SyncFileEntry* entry) {
  for (SyncTreeIterator it(entry->GetNode()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    e->SetSelectedForDownload(true);
    c->EraseFileId(e);
    recheck(c, e);
    if (is_file(e)) usage_report_count("ssfs");
    c->EntryModified();
    say_selected(c, e, "entry \"%s\" is now selected for download");
  }
}

void SelectFileForDownloadMessage::SelectPlaceholder(SyncFilesController* c, SyncFileEntry* entry) {
  if (is_file(entry)) {
    SetPlaceholderProgress(entry->GetPlaceholderPath().c_str(), 0);
    usage_report_count("ssfs");
  }
  std::vector<SyncFileEntry*> rechecks;
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    if (e == entry || !is_file(e)) {
      say_selected(c, e, "entry \"%s\" is now selected for download");
      e->SetSelectedForDownload(true);
      if (!is_file(e) && e->HasFlag(SyncFileEntry::kPlaceholder)) {
        // A folder is made for real: its placeholder file goes.
        c->QueueJob(new MovePlaceHolderToTrashJob(e->GetPlaceholderPath()));
        e->SetPlaceholder(false);
      }
    } else {
      // A placeholder folder brings its folders, not the files in it.
      e->SetSelectedForDownload(false);
      say_selected(c, e, "will recreate placeholder for file \"%s\"");
    }
    c->EraseFileId(e);
    if (!is_file(e) || !e->IsSelectedForDownload() || e->HasFlag(SyncFileEntry::kFsError)) {
      e->SetFlag(kRecheck, true);
      rechecks.push_back(e);
    } else {
      c->GetListener()->OnFileWantsDownload(e);
    }
    c->EntryModified();
  }
  // Folders are made before what goes in them.
  for (auto it = rechecks.rbegin(); it != rechecks.rend(); ++it) c->QueueFileEntryJob(*it);
}

void CancelDownloadingEntryMessage::Execute(SyncFilesController* c) {
  SyncFileEntry* e = ref_.Get();
  if (!e || !e->IsCreated() || !is_file(e) || e->IsDownloaded() || !e->IsSelectedForDownload()) return;
  usage_report_count("ssfc");
  e->SetSelectedForDownload(false);
  e->RemoveLoadedTorrent();
  c->EntryModified();
  recheck(c, e);
  save_request(c, e);
}

void CreatePlaceholderMessage::Execute(SyncFilesController* c) {
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return;
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    // The version on disk is recorded before the pieces go: the placeholder
    // then replaces only that very version, never an edit made since.
    if (e->IsDownloaded() && is_file(e)) e->SetPlaceholderInfo(PlaceholderVersionInfo::FromEntry(*e));
    e->SetSelectedForDownload(false);
    e->SetPlaceholder(false);
    c->EraseFileId(e);
    if (e->UpdateHavePieces(0, nullptr, 0)) c->GetListener()->OnHavePiecesChanged(e);
  }
  c->Journal("selective sync mode, create placeholder for \"%s\"", entry->GetPath().c_str());
  c->EntryModified();
  recheck(c, entry);
}

// ---------------------------------------------------------------------------
// Without placeholders

void WebSelectForDownloadMessage::Execute(SyncFilesController* c) {
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return;
  c->Journal("Select for download path: \"%s\" type: %s, state: %d", entry->GetPath().c_str(),
             SyncFileEntry::TypeName(entry->GetType()), entry->GetEffectiveState());
  if (!entry->IsCreated()) return;
  const bool folder = entry->GetType() == SyncFileEntry::kFolder;
  if (!folder && entry->IsSelectedForDownload()) return;
  if (is_file(entry)) usage_report_count("ssfs");
  // The folders down to the entry, each once, from the top: a selected one
  // again only when the entry's own last disk work failed (its folder may be
  // missing).
  const bool failed = entry->HasFlag(SyncFileEntry::kFsError);
  for (PathNodeIterator it(c->GetTree()->GetRoot(), entry->GetPathVector()); !it.Done(); it.Next()) {
    SyncFileEntry* a = it.Get()->entry;
    if (!a || a == entry) continue;
    if (a->IsSelectedForDownload() && !failed) continue;
    a->SetSelectedForDownload(true);
    c->EntryModified();
    say_selected(c, a, "Entry \"%s\" is now selected for download");
    recheck(c, a);
  }
  for (SyncTreeIterator it(entry->GetNode()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    e->SetSelectedForDownload(true);
    c->EntryModified();
    say_selected(c, e, "Entry \"%s\" is now selected for download");
    recheck(c, e);
  }
  save_request(c, entry);
}
