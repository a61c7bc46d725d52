// The folder scanner: registry of roots, debounce records and the hand-over
// of quiet paths (see SyncFolderScanner.h). Lock order: the pending mutex
// before the registry mutex, the registry mutex before the watcher's own;
// controllers are called without either.
#include "files/SyncFolderScanner.h"

#include <algorithm>
#include <cstring>

#include "files/MemAllocator.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/PathVector.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "runtime/settings.h"

namespace {

// Log category bit passed to every log_debug of the scanner.
constexpr uint32_t kLogScanner = 0x8;
// A record is due once the clock exceeds its due_mark by more than this, and a consumed record is
// erased once more than this many seconds have passed since its dispatch.
constexpr int64_t kDueSeconds = 9;
// Upper bound of any delay Arm computes; the lower bound is 1 second.
constexpr int64_t kMaxDelay = 10;
// An own-rename expectation older than this is dropped at the next ProcessPendingChanges.
constexpr int64_t kOwnRenameSeconds = 60;
// When this many expectations are held, ExpectOwnRename drops all of them before it adds the new
// one.
constexpr size_t kMaxOwnRenames = 100000;

// The process's scanner; set by Instance or CreateInstance, cleared by DeleteInstance, read
// without a lock.
SyncFolderScanner* g_scanner = nullptr;

}  // namespace

// The roots by path component, nodes from the system heap.
class SyncFolderScanner::Registry : public SyncTree<FCHolder> {
 public:
  // The top node has an empty name and never holds a root; each path component is one level below
  // it.
  Registry() : SyncTree(std::make_unique<MemAllocator<1024, 16>>(ChunkAllocator::Mode::kPlainNew)) {
    SetRoot(CreateNode(nullptr, "", 0));
  }

  // Walks the path's components from the top node; with `create` it makes the missing nodes, and
  // otherwise it answers null at the first missing one. An empty path yields the top node.
  Node* Locate(const qstring& path, bool create) {
    PathVector components(path);
    Node* node = GetRoot();
    for (const qstring& c : components.tokens) {
      Node* child = FindChild(node, c.data(), c.size());
      if (!child) {
        if (!create) return nullptr;
        child = CreateNode(node, c.data(), c.size());
        if (!child) return nullptr;
      }
      node = child;
    }
    return node;
  }

  // Null for a null node, for a node without a holder, and for a holder whose controller was
  // reset.
  static SyncFilesController* ControllerOf(const Node* node) {
    return node && node->entry ? node->entry->controller.get() : nullptr;
  }
  // Only strict ancestors count, the unnamed top node included.
  static bool AncestorHolds(const Node* node) {
    for (const Node* n = node->parent; n; n = n->parent)
      if (ControllerOf(n)) return true;
    return false;
  }
  // The holder is built with placement new in the tree's allocator, and a controller already set
  // there is replaced.
  void SetHolder(Node* node, const std::shared_ptr<SyncFilesController>& controller) {
    if (!node->entry) {
      void* room = GetAllocator()->Alloc(sizeof(FCHolder));
      node->entry = new (room) FCHolder;
    }
    node->entry->controller = controller;
  }
  // Pairs with SetHolder: explicit destructor, then Free to the same allocator. This releases the
  // holder's shared_ptr, but the node stays in the tree.
  void DropHolder(Node* node) {
    if (!node->entry) return;
    node->entry->~FCHolder();
    GetAllocator()->Free(node->entry);
    node->entry = nullptr;
  }
  // Children before parents, the node itself last.
  template <typename F>
  static void PostOrder(Node* node, F&& visit) {
    // Recursive, so the depth follows the number of path components.
    for (uint32_t i = 0; i < node->children.size(); i++) PostOrder(static_cast<Node*>(node->children[i]), visit);
    visit(node);
  }
  // Parents before children; `visit` answers false to skip a subtree.
  template <typename F>
  static void PreOrder(Node* node, F&& visit) {
    // A false answer also skips the node's children; the siblings are still visited.
    if (!visit(node)) return;
    for (uint32_t i = 0; i < node->children.size(); i++) PreOrder(static_cast<Node*>(node->children[i]), visit);
  }
};

// The lazy creation takes no lock, which is why the header requires the first use to come before
// any concurrent one.
SyncFolderScanner* SyncFolderScanner::Instance() {
  if (!g_scanner) g_scanner = new SyncFolderScanner(GetStoragePath());
  return g_scanner;
}

SyncFolderScanner* SyncFolderScanner::ExistingInstance() { return g_scanner; }

SyncFolderScanner* SyncFolderScanner::CreateInstance(const qstring& storage_path, bool start_worker) {
  // When the assertion does not stop the process, an existing scanner is returned unchanged.
  qv_assert(g_scanner == nullptr);
  if (!g_scanner) g_scanner = new SyncFolderScanner(storage_path, start_worker);
  return g_scanner;
}

void SyncFolderScanner::DeleteInstance() {
  // The global is cleared before the delete, so ExistingInstance and Tick already see no scanner
  // while it is being destroyed.
  SyncFolderScanner* scanner = g_scanner;
  g_scanner = nullptr;
  delete scanner;
}

void SyncFolderScanner::Tick() {
  if (g_scanner) g_scanner->ProcessPendingChanges();
}

// watcher_ is declared last, so it is built last: its worker, which calls back into this object,
// starts only after the registry, the ignore list and the delays exist.
SyncFolderScanner::SyncFolderScanner(const qstring& storage_path, bool start_worker)
    : registry_(new Registry),
      ignore_list_(qstring(), false),
      delays_(storage_path),
      watcher_(new SyncFolderNotify(this, start_worker)) {}

SyncFolderScanner::~SyncFolderScanner() {
  // The watcher is stopped first, joining its worker, so no callback can arrive while the rest of
  // the scanner is torn down.
  watcher_.reset();
  log_debug(kLogScanner, "SyncFolderScanner: shut down");
}

bool SyncFolderScanner::IsFilteredPath(const qstring& path) {
  // A path not on the ignore list is never filtered.
  if (!ignore_list_.Matches(path.c_str())) return false;
  const char* name = get_file_name(path.c_str());
  // Files named IgnoreList or StreamsList stay unfiltered even when the list matches them, so
  // their changes still count.
  return strcmp(name, "IgnoreList") != 0 && strcmp(name, "StreamsList") != 0;
}

bool SyncFolderScanner::IgnoresChangesAt(const qstring& path) {
  // The cheap check comes first; the placeholder case then needs every folder that holds the path
  // to filter it.
  if (IsFilteredPath(path)) return true;
  // A download is written under its name plus the placeholder suffix, a
  // handful of events per file, each a look at the disk and a pending record
  // that its folder then drops. Only a selective folder, whose placeholders
  // carry these names, wants them.
  return IsPlaceholderPath(path.c_str()) && IsPathIgnored(path);
}

bool SyncFolderScanner::IsArchivePath(const qstring& path, const qstring& root) {
  // The root must be strictly shorter than the path. The rest starts one character past the root,
  // which skips the separator.
  if (root.size() >= path.size()) return false;
  qstring rest(path.c_str() + root.size() + 1);
  // With a root, the rest must lie under ".sync/Archive". Without one, the marker may sit anywhere
  // below the first component, e.g. "/a/.sync/Archive/x" gives the rest "a/.sync/Archive/x".
  if (!root.empty()) return is_subpath(".sync/Archive", rest.c_str());
  return strstr(rest.c_str(), "/.sync/Archive/") != nullptr;
}

void SyncFolderScanner::OnNotifyFileChange(const qstring& path) {
  log_debug(kLogScanner, "[OnNotifyFileChange] \"%s\"", path.c_str());
  // Content changes and attribute changes feed the same debounce record.
  if (!IsFilteredPath(path)) OnPathChanged(path);
}

void SyncFolderScanner::OnNotifyAttrChange(const qstring& path) {
  log_debug(kLogScanner, "[OnNotifyAttrChange] \"%s\"", path.c_str());
  if (!IsFilteredPath(path)) OnPathChanged(path);
}

void SyncFolderScanner::ExpectOwnRename(const qstring& from, const qstring& to) {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  // Unmet expectations only cost a look at the path as before; a flood of
  // them is not kept.
  if (own_renames_.size() >= kMaxOwnRenames) own_renames_.clear();
  // A second expectation for the same source replaces the first one and restarts its minute.
  own_renames_[from] = {to, seconds_clock()};
}

void SyncFolderScanner::WithdrawOwnRename(const qstring& from) {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  // Erasing a source that has no expectation does nothing.
  own_renames_.erase(from);
}

void SyncFolderScanner::OnNotifyFileRename(const qstring& old_path, const qstring& new_path) {
  log_debug(kLogScanner, "[OnNotifyFileRename] \"%s\" -> \"%s\"", old_path.c_str(), new_path.c_str());
  {
    // pending_mutex_ is recursive, so taking it here also works on the worker, which already holds
    // it from BeginEvents.
    ScopedLock<RecursiveMutex> lock(pending_mutex_);
    auto own = own_renames_.find(old_path);
    // Only an exact target match counts; the expectation is used up by that one report.
    if (own != own_renames_.end() && own->second.first == new_path) {
      own_renames_.erase(own);
      // The writes under the old name were the download's own, too.
      auto it = pending_.find(old_path);
      // A record already dispatched is kept, because a controller's check of it may still be
      // running.
      if (it != pending_.end() && it->second.dispatched_at == 0) pending_.erase(it);
      return;
    }
  }
  // An empty new path (a root moved or deleted) is never filtered, so it falls to the last branch.
  bool old_filtered = IsFilteredPath(old_path);
  bool new_filtered = !new_path.empty() && IsFilteredPath(new_path);
  if (old_filtered && !new_filtered) {
    // A temporary name of our own becoming a file is our own write; only
    // what leaves the archive is a change.
    if (!IsArchivePath(old_path, qstring())) return;
    // Only the new path is recorded; the filtered old name gets no record.
    OnPathChanged(new_path);
  } else if (new_filtered) {
    return;
  } else {
    OnPathChanged(old_path);
    if (!new_path.empty()) {
      ScopedLock<RecursiveMutex> lock(pending_mutex_);
      // OnPathChanged has just made the old path's record, so this writes into that record; a
      // later move of the same path overwrites the target.
      pending_[old_path].moved_to = new_path;
      OnPathChanged(new_path);
    }
  }
  // This is reached by every report not returned above: each root at or below the old path gets
  // OnRootFolderEvent at the next ProcessPendingChanges.
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  Registry::Node* node = registry_->Locate(old_path, false);
  if (!node) return;
  Registry::PostOrder(node, [this](Registry::Node* n) {
    if (n->entry && n->entry->controller) root_events_.push_back(n->entry->controller);
  });
}

bool SyncFolderScanner::IsPathIgnored(const qstring& path) {
  // Roots exactly at the path count here. With no root holding the path, the loop finds nothing
  // and the path counts as ignored.
  std::vector<std::shared_ptr<SyncFilesController>> controllers = CollectControllers(path, true);
  for (const auto& c : controllers)
    if (!c->IsPathFiltered(path)) return false;
  return true;
}

// The pair holds the pending lock from the start of a batch of events to its
// end, across the notifier's calls, which the analysis cannot follow.
void SyncFolderScanner::BeginEvents() NO_THREAD_SAFETY_ANALYSIS { pending_mutex_.lock(); }

// Releases the lock BeginEvents took on the same thread at the start of the batch.
void SyncFolderScanner::EndEvents() NO_THREAD_SAFETY_ANALYSIS { pending_mutex_.unlock(); }

void SyncFolderScanner::OnNotifyMustRescan(const qstring& path) {
  log_debug(kLogScanner, "[OnNotifyMustRescan] \"%s\"", path.c_str());
  // This takes the registry lock while, during a batch, the pending lock is held, in the
  // documented order.
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  auto add = [this](const std::shared_ptr<SyncFilesController>& c) {
    // Each controller is queued once, however many reports name it before the next pass.
    if (c && std::find(rescan_events_.begin(), rescan_events_.end(), c) == rescan_events_.end())
      rescan_events_.push_back(c);
  };
  // The roots that hold the path and those inside it.
  PathVector components(path);
  Registry::Node* node = registry_->GetRoot();
  for (const qstring& c : components.tokens) {
    node = registry_->FindChild(node, c.data(), c.size());
    // A path that leaves the registry at some component ends the walk. Roots already met on the
    // way stay queued.
    if (!node) return;
    if (node->entry) add(node->entry->controller);
  }
  // The node itself is visited again here; the deduplication keeps its controller from being
  // queued twice.
  Registry::PreOrder(node, [&](Registry::Node* n) {
    if (n->entry) add(n->entry->controller);
    return true;
  });
}

void SyncFolderScanner::Arm(PendingRecord& record, int64_t custom_delay) {
  // While a dispatch is out and not yet consumed, a new change leaves the record as it is.
  if (record.dispatched_at != 0 && !record.consumed) return;
  int64_t now = seconds_clock();
  int64_t d = custom_delay;
  // A delay from the custom list wins. Otherwise the delay doubles the last one; on the first
  // arming it is the record's age since its due_mark, or since its creation.
  if (d <= 0) {
    if (record.delay > 0)
      d = record.delay * 2;
    else
      d = now - (record.due_mark != 0 ? record.due_mark : record.created);
  }
  // Example: created at 100, dispatched, consumed, changed again at 104: d = 4; the next re-arm
  // gives 8, and the one after that is clamped to 10.
  d = std::clamp<int64_t>(d, 1, kMaxDelay);
  // The due test is now - due_mark > 9, so the record becomes due d seconds from now. Example:
  // armed at 100 with d = 3 gives due_mark 93; at 103, 103 - 93 = 10 > 9, so it is due.
  record.due_mark = now + d - kMaxDelay;
  record.dispatched_at = 0;
  record.consumed = false;
  record.delay = d;
}

void SyncFolderScanner::OnPathChanged(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  auto it = pending_.find(path);
  if (it == pending_.end()) {
    PendingRecord& record = pending_[path];
    record.created = seconds_clock();
    // A record without a custom delay is never armed: its due_mark stays 0, so the next pass finds
    // it due at once.
    if (int32_t delay = delays_.GetDelay(path.c_str())) Arm(record, delay);
    return;
  }
  // A change to a record that waits undispatched leaves its due time alone, so repeated changes do
  // not postpone it.
  if (it->second.dispatched_at != 0) Arm(it->second, 0);
}

void SyncFolderScanner::SetPendingRescan(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  auto it = pending_.find(path);
  // Unknown and undispatched paths are left untouched.
  if (it != pending_.end() && it->second.dispatched_at != 0) it->second.consumed = true;
}

void SyncFolderScanner::ProcessPendingChanges() {
  std::vector<qstring> due;
  std::vector<std::shared_ptr<SyncFilesController>> roots;
  std::vector<std::shared_ptr<SyncFilesController>> rescans;
  {
    ScopedLock<RecursiveMutex> lock(pending_mutex_);
    int64_t now = seconds_clock();
    // Expectations older than a minute are dropped here, so an expectation that never came true
    // does not stay.
    std::erase_if(own_renames_, [now](const auto& o) { return now - o.second.second > kOwnRenameSeconds; });
    for (auto it = pending_.begin(); it != pending_.end();) {
      const PendingRecord& r = it->second;
      // A dispatched record that is not yet consumed is kept, so its path is not dispatched again
      // until its check has ended.
      if (r.dispatched_at != 0 && r.consumed && now - r.dispatched_at > kDueSeconds)
        it = pending_.erase(it);
      else
        ++it;
    }
    for (auto& [path, record] : pending_) {
      // Each due record is marked dispatched before the lock is released, so no later pass hands
      // the same record over again.
      if (record.dispatched_at != 0 || now - record.due_mark <= kDueSeconds) continue;
      record.dispatched_at = now;
      due.push_back(path);
    }
    // The registry lock is taken inside the pending lock, in the documented order.
    ScopedLock<RecursiveMutex> registry(registry_mutex_);
    roots.swap(root_events_);
    rescans.swap(rescan_events_);
  }
  // Controllers are called with both locks released, since their handling may call back into the
  // scanner.
  for (const qstring& path : due) DispatchPath(path);
  for (const auto& c : roots) c->OnRootFolderEvent();
  for (const auto& c : rescans) c->OnMustRescan();
}

std::vector<std::shared_ptr<SyncFilesController>> SyncFolderScanner::CollectControllers(const qstring& path,
                                                                                        bool include_self) {
  std::vector<std::shared_ptr<SyncFilesController>> out;
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  PathVector components(path);
  Registry::Node* node = registry_->GetRoot();
  // The unnamed top node is skipped. The result runs from the shortest root to the longest, and
  // the walk ends at the first missing component.
  for (size_t i = 0; i < components.size(); i++) {
    node = registry_->FindChild(node, components[i].data(), components[i].size());
    if (!node) break;
    bool self = i + 1 == components.size();
    if (node->entry && node->entry->controller && (include_self || !self)) out.push_back(node->entry->controller);
  }
  return out;
}

void SyncFolderScanner::DispatchPath(const qstring& path) {
  qstring moved_to;
  {
    ScopedLock<RecursiveMutex> lock(pending_mutex_);
    auto it = pending_.find(path);
    // The swap empties the stored target, so each move is reported to the controllers once.
    if (it != pending_.end()) moved_to.swap(it->second.moved_to);
  }
  std::vector<std::shared_ptr<SyncFilesController>> controllers = CollectControllers(path, false);
  bool taken = false;
  // Every controller on the way is asked; the first one to take the path does not stop the loop.
  for (const auto& c : controllers)
    if (c->OnWatchedPathChanged(path, moved_to)) taken = true;
  // A path no controller takes (a root itself, a path outside every root,
  // one every controller filters) is done with: the normal erase removes it.
  if (taken) return;
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  auto it = pending_.find(path);
  // A consumed record is erased at the first pass more than 9 seconds after its dispatch.
  if (it != pending_.end()) it->second.consumed = true;
}

void SyncFolderScanner::AddController(const qstring& root, const std::shared_ptr<SyncFilesController>& controller) {
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  // A root already registered at this node has its controller replaced by the new one.
  Registry::Node* node = registry_->Locate(root, true);
  if (!node) return;
  registry_->SetHolder(node, controller);
  // Under an existing root, the outer watch already covers this one, so no watch of its own is
  // added.
  for (const Registry::Node* n = node->parent; n; n = n->parent) {
    if (Registry::ControllerOf(n)) {
      log_debug(kLogScanner, "SyncFolderScanner: Not adding notifier for \"%s\", found parent path \"%s\"",
                root.c_str(), n->GetPath().c_str());
      return;
    }
  }
  // The new root's watch covers the roots below it, so their separate watches are removed.
  for (uint32_t i = 0; i < node->children.size(); i++) {
    Registry::PostOrder(static_cast<Registry::Node*>(node->children[i]), [this](Registry::Node* n) {
      if (!Registry::ControllerOf(n)) return;
      qstring path = n->GetPath();
      log_debug(kLogScanner, "SyncFolderScanner: Removing notifier \"%s\"", path.c_str());
      watcher_->RemovePath(path);
    });
  }
  if (controller->IsMobileBackup() || !g_settings.enable_file_system_notifications) return;
  log_debug(kLogScanner, "SyncFolderScanner: Adding notifier \"%s\" name  \"%s\"", root.c_str(),
            controller->GetFolderName().c_str());
  watcher_->AddPath(root);
}

void SyncFolderScanner::RemoveController(SyncFilesController* controller) {
  if (!controller) return;
  // Kept alive until the end: the registry may hold the last reference.
  std::shared_ptr<SyncFilesController> keep;
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  qstring root = controller->GetFsRootPath();
  Registry::Node* node = registry_->Locate(root, false);
  if (!node) return;
  // Only the controller registered at the node is dropped; a controller that was replaced there
  // leaves its successor in place.
  if (node->entry && node->entry->controller.get() == controller) {
    keep = node->entry->controller;
    registry_->DropHolder(node);
  }
  // Each root below that no remaining ancestor holds gets its own watch back; answering false
  // keeps deeper roots, still covered by that watch, unwatched.
  Registry::PreOrder(node, [this](Registry::Node* n) {
    if (!Registry::ControllerOf(n)) return true;
    if (Registry::AncestorHolds(n)) return false;
    qstring path = n->GetPath();
    log_debug(kLogScanner, "SyncFolderScanner: Adding notifier \"%s\"", path.c_str());
    watcher_->AddPath(path);
    return false;
  });
  if (controller->IsMobileBackup() || !g_settings.enable_file_system_notifications) return;
  log_debug(kLogScanner, "SyncFolderScanner: Removing notifier \"%s\"", root.c_str());
  watcher_->RemovePath(root);
}

bool SyncFolderScanner::HasNestedRoots(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(registry_mutex_);
  Registry::Node* node = registry_->Locate(path, false);
  if (!node) return true;
  // Ancestors are checked up to, but not including, the unnamed top node.
  for (const Registry::Node* n = node->parent; n && n->parent; n = n->parent)
    if (Registry::ControllerOf(n)) return true;
  bool below = false;
  // The search below stops at the first root found.
  for (uint32_t i = 0; i < node->children.size() && !below; i++)
    Registry::PreOrder(static_cast<Registry::Node*>(node->children[i]), [&](Registry::Node* n) {
      if (Registry::ControllerOf(n)) below = true;
      return !below;
    });
  return below;
}

bool SyncFolderScanner::GetRecord(const qstring& path, PendingRecord* out) {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  auto it = pending_.find(path);
  if (it == pending_.end()) return false;
  *out = it->second;
  return true;
}

size_t SyncFolderScanner::PendingCount() {
  ScopedLock<RecursiveMutex> lock(pending_mutex_);
  return pending_.size();
}
