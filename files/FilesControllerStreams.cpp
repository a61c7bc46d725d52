// Alternate streams of a folder's files: whether the volume keeps them (a
// probe taken once and saved), reading a file's stream listing into stream
// entries (only names the stream white list admits become entries), and
// stream entries whose attribute went away.
#include "files/FilesControllerStrategy.h"
#include "files/LocalChangeJobs.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"

namespace {

const char kProbeFile[] = ".sync/stream_test.txt";
const char kProbeStream[] = "user.com.corvenloft.sync.test_stream";
const char kProbeData[] = "testdata";
// sizeof counts the terminating zero: "testdata" gives 9, so 8 bytes are written and expected
// back.
constexpr size_t kProbeSize = sizeof kProbeData - 1;
const char kUserPrefix[] = "user.";

// Listings show a stream without the "user." namespace the system keeps it
// in, so the probe's name may come back without it.
bool is_probe_stream(const qstring& listed) {
  // A listing that shows the name without "user." matches once the prefix is put back in front of
  // it.
  if (listed == kProbeStream) return true;
  return qstring(qstring(kUserPrefix) + listed) == kProbeStream;
}

}  // namespace

// A probe file is made under the root, 8 bytes are written to the probe stream, the stream is
// closed, and the file's streams are listed; the file is deleted on every path after its creation,
// and support needs the probe name with exactly 8 bytes.
bool SyncFilesController::ProbeStreamsSupport() {
  qstring probe = path_join(root_, kProbeFile);
  RootedFileHandle file(root_, probe);
  if (!file.CreateOnDisk()) {
    Journal("unable to create file to take stream probe, error - %d", file.GetError());
    return false;
  }
  auto fail = [&](const char* line, int error) {
    Journal(line, error);
    delete_below_root(root_, probe);
    return false;
  };
  RootedStreamHandle stream(root_, path_join(probe, kProbeStream));
  if (!stream.Open(OPEN_CREATE_NEW))
    return fail("unable to open stream handle to take stream probe, error - %d", stream.GetError());
  // A short write counts as failure; the error is read before Close, so the message carries the
  // write's error rather than the close's.
  if (stream.Write(kProbeData, kProbeSize) < static_cast<int64_t>(kProbeSize)) {
    int error = stream.GetError();
    stream.Close();
    return fail("unable to write to stream while taking stream probe, error - %d", error);
  }
  stream.Close();
  // The error after Close is the failure to flush the buffered data.
  if (stream.GetError() != 0)
    return fail("unable to flush stream buffer while taking stream probe, error - %d", stream.GetError());
  SyncFileInfo info(probe.c_str());
  if (!info.ListStreams()) return fail("unable to list file streams while taking stream probe, error - %d", info.error);
  // The probe file is deleted before the listing is searched, so it is gone whatever the result.
  delete_below_root(root_, probe);
  for (const SyncFileInfo::Stream& s : info.streams) {
    if (is_probe_stream(s.name) && s.size == static_cast<int64_t>(kProbeSize)) {
      Journal("stream probe taken, alternate streams (xattrs) supported");
      return true;
    }
  }
  Journal("unable to find probe stream, marking streams as unsupported");
  return false;
}

void SyncFilesController::ProbeStreams() { streams_supported_ = ProbeStreamsSupport(); }

// A saved integer wins, any nonzero value meaning supported; no settings, no key or a non-integer
// value runs the probe on disk.
void SyncFilesController::SetStreamsSupported(const BencEntity* settings) {
  const BencEntity* value = settings ? settings->find("streams_supported") : nullptr;
  if (value && value->is_int())
    streams_supported_ = value->as_int64() != 0;
  else
    ProbeStreams();
}

void SyncFilesController::QueueReadStreams(SyncFileEntry* entry) {
  // A stream entry has no streams of its own, and nothing is read when the volume keeps none.
  if (!streams_supported_ || !entry || entry->GetType() == SyncFileEntry::kStream) return;
  QueueJob(new ReadStreamsJob(this, entry->GetPath(), entry));
}

void SyncFilesController::TakeStreams(SyncFileEntry* entry, const SyncFileInfo& look) {
  // A listing that already holds the streams is used directly; otherwise a read job is queued,
  // which QueueReadStreams itself skips for null entries, streams or unsupported volumes.
  if (look.streams_listed && streams_supported_ && entry && entry->GetType() != SyncFileEntry::kStream)
    ProcessStream(entry, look);
  else
    QueueReadStreams(entry);
}

void SyncFilesController::ProcessStream(SyncFileEntry* file, const SyncFileInfo& listing) {
  SyncNode* node = file->GetNode();
  if (!node || !tree_) return;
  std::set<qstring> found;
  for (const SyncFileInfo::Stream& s : listing.streams) {
    // A listed stream the tree knows is taken unless ignored, even under a different disk name
    // (logged as a conflict name); an unknown one must pass the white list first.
    SyncNode* child = FindChildByDiskName(*tree_, node, s.name);
    SyncFileEntry* c = child ? child->entry : nullptr;
    if (c) {
      if (c->HasFlag(SyncFileEntry::kIgnored)) continue;
      if (c->GetNameOnDisk() != s.name)
        Journal("found conflict name \"%s\" for stream \"%s\"", c->GetName().c_str(), s.name.c_str());
    } else if (!stream_list_.Matches(s.name.c_str())) {
      continue;
    }
    found.insert(s.name);
    Journal("processing alternate stream \"%s\" for file \"%s\"", s.name.c_str(), listing.path.c_str());
    QueueNewEntryJob(listing, SyncFileEntry::kStream, path_join(listing.path, s.name));
  }
  // Streams kept in a stream file are not attributes of the file: their
  // absence from the listing means nothing.
  std::vector<SyncFileEntry*> missing;
  // Only downloaded streams that are attributes of the file and were absent from this listing are
  // reported missing.
  for (uint32_t i = 0; i < node->children.size(); i++) {
    SyncFileEntry* c = node->children[i]->entry;
    if (!c || c->GetType() != SyncFileEntry::kStream || !c->IsDownloaded() ||
        c->HasFlag(SyncFileEntry::kStreamInFile) || found.count(c->GetNameOnDisk()))
      continue;
    missing.push_back(c);
  }
  // Without a strategy the missing streams are left as they are.
  if (!strategy_) return;
  for (SyncFileEntry* c : missing) strategy_->OnStreamMissing(c);
}

void SyncFilesController::OnStreamWhiteListUpdated() {
  if (!tree_) return;
  for (auto it = tree_->Begin(); it != tree_->End(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || e->GetType() != SyncFileEntry::kStream) continue;
    // A stream is ignored when the white list rejects its name or its parent file is ignored;
    // otherwise it is un-ignored.
    bool ignored = !stream_list_.Matches(e->GetName().c_str());
    if (!ignored) {
      SyncFileEntry* file = e->GetParent();
      ignored = file && file->HasFlag(SyncFileEntry::kIgnored);
    }
    SetEntryIgnored(e, ignored);
  }
  Journal("updated stream white list");
  ScheduleFixFsErrors("updated stream white list");
  // Setting last_full_scan_time_ to 0 drops the time the last trash scan recorded.
  last_full_scan_time_ = 0;
}
