// Placeholder progress icons (see PlaceHolderIcon.h).
#include "shell/PlaceHolderIcon.h"

#include <sys/stat.h>

#include <shared_mutex>

#include "foundation/qvlog.h"
#include "shell/MacSyncUtils.h"

// Shared with the work queued to the icons' thread.
struct PlaceHolderIcon::State {
  std::shared_ptr<FileIcons> icons;
  mutable std::mutex mutex;
  // Maps each path to its newest waiting percent. A newer percent for the same path overwrites the
  // older one. write_one takes begin(), so the lexically smallest path is drawn first.
  std::map<std::string, int> pending;
  // True from the moment a write_one is posted until a turn finds nothing to draw, so at most one
  // writer chain is ever queued.
  bool writer_queued = false;
  // Set by the destructor; queued work checks it and returns without touching the icons.
  bool stopped = false;
  std::function<bool()> link_alive;
  std::function<void(const std::string&, int)> link_progress;
};

namespace {

constexpr uint32_t kLogIcons = 0x2;

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Draws and sets one waiting picture, then queues itself again while more
// wait.
void write_one(const std::shared_ptr<PlaceHolderIcon::State>& state) {
  std::string path;
  int percent = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped || state->pending.empty()) {
      state->writer_queued = false;
      return;
    }
    path = state->pending.begin()->first;
    percent = state->pending.begin()->second;
  }
  // Drawn outside the lock so core threads calling setProgressForFile are not held up while a
  // picture is drawn.
  const std::string picture = state->icons->ProgressPicture(PathExtension(path), percent);
  bool set = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->pending.find(path);
    // Ended meanwhile: skipped; a newer percent: drawn on the next turn.
    if (!state->stopped && it != state->pending.end() && it->second == percent) {
      state->pending.erase(it);
      set = true;
    }
  }
  // An empty picture or a file gone from disk leaves the icon untouched, though the entry was
  // already removed.
  if (set && !picture.empty() && path_exists(path) && state->icons->SetCustomIcon(picture, path))
    log_debug(kLogIcons, "MPHI: Set percent placeholder icon for file %s persent: %d%%", path.c_str(), percent);
  // Reposted after every turn; a later turn that finds the map empty clears writer_queued. Example
  // with two paths waiting: draw A, draw B, then a third turn ends the chain.
  state->icons->Post([state] { write_one(state); });
}

bool stopped(const PlaceHolderIcon::State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.stopped;
}

// Calls share the lock, so that an uninstall waits for the calls in flight.
std::shared_mutex g_installed_mutex;
PlaceHolderIcon* g_installed_owner = nullptr;

}  // namespace

PlaceHolderIcon::PlaceHolderIcon(std::shared_ptr<FileIcons> icons) : state_(std::make_shared<State>()) {
  state_->icons = std::move(icons);
}

PlaceHolderIcon::~PlaceHolderIcon() {
  // Uninstall comes first so ProgressToInstalled can no longer reach this object. Setting stopped
  // then turns queued lambdas, which keep the state alive, into no-ops.
  Uninstall();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->pending.clear();
}

void PlaceHolderIcon::SetLink(std::function<bool()> alive, std::function<void(const std::string&, int)> progress) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->link_alive = std::move(alive);
  state_->link_progress = std::move(progress);
}

bool PlaceHolderIcon::isExtensionEnabled() const {
  std::function<bool()> alive;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    alive = state_->link_alive;
  }
  // An unset alive function counts as no link.
  return alive && alive();
}

void PlaceHolderIcon::setProgressForFile(const std::string& path, int percent) {
  // Paths of four characters or fewer are refused, as are percents outside 0 to 100; for example
  // "a.qv" is logged and dropped.
  if (path.size() <= 4 || percent < 0 || percent > 100) {
    log_error("MPHI: progress %d for \"%s\" refused", percent, path.c_str());
    return;
  }
  std::function<void(const std::string&, int)> link;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    // The link is chosen once per call under the lock; alive runs with the mutex held.
    if (state_->link_alive && state_->link_alive()) link = state_->link_progress;
  }
  // 100 drops any waiting percent and posts the icon removal even while the link is alive, then
  // tells the link too.
  if (percent == 100) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->pending.erase(path);
    }
    // Queued behind any picture of the path already on its way.
    std::shared_ptr<State> state = state_;
    state_->icons->Post([state, path] {
      if (stopped(*state)) return;
      state->icons->SetCustomIcon("", path);
      log_debug(kLogIcons, "MPHI: Remove placeholder icon for file %s", path.c_str());
    });
    if (link) link(path, 100);
    return;
  }
  // With a live link, intermediate percents go only to it and nothing is queued for drawing.
  if (link) {
    link(path, percent);
    return;
  }
  bool queue = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // When the map is full a new path is dropped, but a path already waiting still takes its newer
    // percent. With 10 paths waiting, an 11th is ignored until write_one removes one.
    if (state_->pending.size() >= kMaxPending && !state_->pending.count(path)) return;
    state_->pending[path] = percent;
    // Only the caller that flips writer_queued posts a writer, so concurrent callers never queue
    // two.
    if (!state_->writer_queued) queue = state_->writer_queued = true;
  }
  if (queue) {
    std::shared_ptr<State> state = state_;
    state_->icons->Post([state] { write_one(state); });
  }
}

size_t PlaceHolderIcon::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending.size();
}

void PlaceHolderIcon::ProgressToInstalled(const char* path, int percent) {
  std::shared_lock<std::shared_mutex> lock(g_installed_mutex);
  // The owner cannot go meanwhile: uninstalling waits for this call.
  if (g_installed_owner) g_installed_owner->setProgressForFile(path, percent);
}

void PlaceHolderIcon::Install() {
  std::unique_lock<std::shared_mutex> lock(g_installed_mutex);
  g_installed_owner = this;
  installed_ = true;
}

void PlaceHolderIcon::Uninstall() {
  // Without a prior Install this does nothing, so the destructor may call it unconditionally.
  if (!installed_) return;
  installed_ = false;
  // Waits for calls in flight.
  std::unique_lock<std::shared_mutex> lock(g_installed_mutex);
  // If a later Install replaced this owner, the newer owner stays in place.
  if (g_installed_owner == this) g_installed_owner = nullptr;
}
