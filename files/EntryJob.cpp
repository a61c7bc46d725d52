// The entry-job base, the message base, the file-lock probe and the tree
// look-ups by names on disk (see EntryJob.h).
#include "files/EntryJob.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "transfer/RootedHandle.h"

const char* EntryJobStateName(int32_t state) {
  switch (state) {
    case kEntryJobSkip: return "SKIP";
    case kEntryJobPerform: return "PERFORM";
    case kEntryJobComplete: return "COMPLETE";
    default: return "UNKNOWN";
  }
}

BaseEntryJob::BaseEntryJob(SyncFileEntry* entry) {
  if (!entry) return;
  path_ = entry->GetLogicalPath();
  if (entry->GetNode()) ref_.Set(entry);
}

BaseEntryJob::BaseEntryJob(SyncFilesController* controller, const qstring& full_path) {
  path_ = controller->MakeRelativePath(full_path);
  SyncFileEntry* entry = controller->FindEntry(path_);
  if (!entry) return;
  ref_.Set(entry);
  path_ = entry->GetLogicalPath();
}

BaseEntryJob::~BaseEntryJob() {
  if (controller_) controller_->PostQueueAdvance(ticket_);
}

int32_t BaseEntryJob::SetupQueued(SyncFilesController* c, const char* queue_sizes) {
  bool outdated = false;
  if (!path_.empty()) outdated = ref_.IsNull() ? c->GetEntryByPath(path_) != nullptr : ref_.Get() == nullptr;
  const uint32_t priority = GetPriority();
  if (outdated) {
    ref_ = SyncFileEntryRef();
    OnOutdated(c);
    if (priority > 0) c->Journal("Entry job \"%s\" for path \"%s\" is outdated, skip", GetName(), path_.c_str());
    return kEntryJobSkip;
  }
  const int32_t state = Setup(c);
  if (priority > 0)
    c->Journal("Setup entry job \"%s\" for path \"%s\", next state is \"%s\", queue size %s", GetName(), path_.c_str(),
               EntryJobStateName(state), queue_sizes);
  return state;
}

int32_t BaseEntryMessage::Setup(SyncFilesController* controller) {
  Execute(controller);
  return kEntryJobSkip;
}

namespace {

// Whether an exclusive lock could be had on the open file now; nothing is
// kept locked once the descriptor closes.
bool probe_locks(int fd) {
  bool granted = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (granted) {
    // Programs that lock with fcntl (office suites, databases) are not seen
    // by flock: ask for their locks too (an open-file-description probe
    // also meets the older per-process record locks).
    struct flock probe;
    memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) granted = false;
  }
  return granted;
}

}  // namespace

bool CanLockFile(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (fd < 0) return false;
  bool granted = probe_locks(fd);
  close(fd);
  return granted;
}

bool CanLockFile(const qstring& root, const qstring& path) {
  int fd = open_path_below_root(root, path, OPEN_EXISTING, FA_NORMAL);
  if (fd < 0) return false;
  bool granted = probe_locks(fd);
  int e = granted ? 0 : EAGAIN;
  close(fd);
  errno = e;
  return granted;
}

namespace {

const char* disk_name(const SyncNode* node) { return node->name_on_disk ? node->name_on_disk : node->name; }

}  // namespace

SyncNode* FindChildByDiskName(const SyncFileEntryTree& tree, SyncNode* parent, const qstring& name) {
  SyncNode* child = tree.FindChild(parent, name.data(), name.size());
  if (child && strcmp(disk_name(child), name.c_str()) == 0) return child;
  // Only a child with a name on disk of its own can hold the name now: the
  // others were compared by the search.
  for (uint32_t i = 0; i < parent->children.size(); i++) {
    SyncNode* candidate = parent->children[i];
    if (candidate->name_on_disk && strcmp(candidate->name_on_disk, name.c_str()) == 0) return candidate;
  }
  return nullptr;
}

SyncNode* FindNodeByComponents(const SyncFileEntryTree& tree, const PathVector& components) {
  SyncNode* node = tree.GetRoot();
  for (const qstring& c : components.tokens) {
    node = FindChildByDiskName(tree, node, c);
    if (!node) return nullptr;
  }
  return node;
}

SyncNode* FindNodeByPathOnDisk(const SyncFileEntryTree& tree, const qstring& relative_path) {
  return FindNodeByComponents(tree, PathVector(relative_path));
}
