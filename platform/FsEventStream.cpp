// inotify behind the event stream: a watch per folder (found by walking the
// roots, added for every folder that appears, also one made in a folder that
// moved before its creation was read), the wd -> path table kept current
// across folder moves (halves paired by cookie), and the flag bits of each
// record made from the inotify mask and, for the kind, lstat.
#include "platform/FsEventStream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// How long a folder's move-away waits for its second half before the folder
// counts as moved out of every root.
constexpr int kMovePairingMs = 20;

bool is_under(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  return root.back() == '/' || path[root.size()] == '/';
}

std::string join(const std::string& dir, const char* name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The kind bit of an item that is not known to be a folder.
uint32_t kind_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kFsEventItemIsDir;
    if (S_ISLNK(st.st_mode)) return kFsEventItemIsSymlink;
  }
  return kFsEventItemIsFile;
}

// The entries of `dir` but "." and "..", each with its kind (lstat only
// where the directory does not say); none when it cannot be opened.
std::vector<std::pair<std::string, uint32_t>> list_dir(const std::string& dir) {
  std::vector<std::pair<std::string, uint32_t>> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    std::string child = join(dir, e->d_name);
    uint32_t kind = kFsEventItemIsFile;
    if (e->d_type == DT_DIR)
      kind = kFsEventItemIsDir;
    else if (e->d_type == DT_LNK)
      kind = kFsEventItemIsSymlink;
    else if (e->d_type == DT_UNKNOWN)
      kind = kind_of(child);
    out.emplace_back(std::move(child), kind);
  }
  closedir(d);
  return out;
}

}  // namespace

struct FsEventStream::State {
  FsEventSink* sink = nullptr;
  mutable std::mutex mutex;
  int fd = -1;
  int wake_fd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};

  // Under the mutex.
  std::set<std::string> roots;
  std::map<int, std::string> wd_path;
  std::map<std::string, int> path_wd;
  bool limit_reached = false;
  int64_t test_limit = -1;
  // A folder's move-away waiting for its other half.
  bool move_pending = false;
  uint32_t move_cookie = 0;
  std::string move_path;

  // Adds (or renames) the watch of one folder: 0 or the error number.
  int AddWatch(const std::string& path) {
    if (test_limit >= 0 && static_cast<int64_t>(wd_path.size()) >= test_limit) return ENOSPC;
    int wd = inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (wd < 0) return errno;
    auto it = wd_path.find(wd);
    if (it != wd_path.end() && it->second != path) path_wd.erase(it->second);
    wd_path[wd] = path;
    path_wd[path] = wd;
    return 0;
  }

  void DropWatch(int wd, bool remove_from_system) {
    auto it = wd_path.find(wd);
    if (it == wd_path.end()) return;
    if (remove_from_system) inotify_rm_watch(fd, wd);
    auto p = path_wd.find(it->second);
    if (p != path_wd.end() && p->second == wd) path_wd.erase(p);
    wd_path.erase(it);
  }

  // Whether a path lies in a registered root other than `except`.
  bool InOtherRoot(const std::string& path, const std::string& except) const {
    for (const std::string& r : roots)
      if (r != except && is_under(path, r)) return true;
    return false;
  }

  // The watches at and below `dir`, as (path, wd). In byte order a sibling
  // named like the folder plus a character below "/" ("d 2024", "d-old",
  // "d.bak") sorts between "d" and "d/sub": the folder itself and what lies
  // under "d/" are looked up apart.
  std::vector<std::pair<std::string, int>> TreeWatches(const std::string& dir) const {
    std::vector<std::pair<std::string, int>> out;
    std::string below = dir;
    if (below.empty() || below.back() != '/') {
      auto self = path_wd.find(dir);
      if (self != path_wd.end()) out.emplace_back(*self);
      below += '/';
    }
    for (auto it = path_wd.lower_bound(below); it != path_wd.end() && it->first.compare(0, below.size(), below) == 0;
         ++it)
      out.emplace_back(*it);
    return out;
  }

  // Drops the watches at and below `dir`, keeping those another root needs
  // (none are kept when `except` is empty and `keep_other_roots` is false).
  void DropTree(const std::string& dir, const std::string& except, bool keep_other_roots) {
    std::vector<int> gone;
    for (const auto& [path, wd] : TreeWatches(dir)) {
      if (keep_other_roots && InOtherRoot(path, except)) continue;
      gone.push_back(wd);
    }
    for (int wd : gone) DropWatch(wd, true);
  }

  // Watches `dir` and every folder below it. Each folder that cannot be
  // watched for lack of watches gives a must-rescan record; with `created`,
  // every item found below `dir` is reported as created (it appeared before
  // its folder's watch existed). `seen` collects the watches of the walk.
  int WatchTree(const std::string& dir, std::vector<FsEvent>* out, bool created, std::set<int>* seen) {
    int first = AddWatch(dir);
    if (first != 0) {
      if (first == ENOSPC) {
        limit_reached = true;
        out->push_back({dir, kFsEventMustScanSubDirs | kFsEventUserDropped | kFsEventItemIsDir});
      }
      return first;
    }
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
      std::string current = std::move(todo.back());
      todo.pop_back();
      if (seen) {
        auto it = path_wd.find(current);
        if (it != path_wd.end()) seen->insert(it->second);
      }
      for (auto& [child, kind] : list_dir(current)) {
        if (created) out->push_back({child, kFsEventItemCreated | kind});
        if (kind != kFsEventItemIsDir) continue;
        int r = AddWatch(child);
        if (r == 0) {
          todo.push_back(std::move(child));
        } else if (r == ENOSPC) {
          limit_reached = true;
          out->push_back({child, kFsEventMustScanSubDirs | kFsEventUserDropped | kFsEventItemIsDir});
        }
      }
    }
    return 0;
  }

  // After lost events the table may be stale: every root is walked again,
  // its folders re-watched under their current paths, and watches the walk
  // did not meet (folders gone or moved out) are dropped.
  void Resync(std::vector<FsEvent>* out) {
    for (const std::string& root : roots) {
      std::set<int> seen;
      if (WatchTree(root, out, false, &seen) != 0) continue;
      std::vector<int> stale;
      for (const auto& [path, wd] : TreeWatches(root))
        if (!seen.count(wd) && !InOtherRoot(path, root)) stale.push_back(wd);
      for (int wd : stale) DropWatch(wd, true);
    }
  }

  // The folder whose move-away found no other half left every root.
  void ResolvePendingMove() {
    if (!move_pending) return;
    move_pending = false;
    DropTree(move_path, std::string(), false);
  }

  // A folder moved from `from` to `to`: the watches below follow.
  void MoveTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<int, std::string>> moved;
    for (const auto& [path, wd] : TreeWatches(from)) moved.emplace_back(wd, to + path.substr(from.size()));
    for (auto& m : moved) {
      path_wd.erase(wd_path[m.first]);
      wd_path[m.first] = m.second;
      path_wd[m.second] = m.first;
    }
  }

  // The folders below a moved folder that have no watch get one: a folder
  // made in it (or further down) just before the move was read under its old
  // path, when no watch could be added there. Each such folder and what it
  // holds are reported as created.
  void WatchUnwatched(const std::string& dir, std::vector<FsEvent>* out) {
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
      std::string current = std::move(todo.back());
      todo.pop_back();
      for (auto& [child, kind] : list_dir(current)) {
        if (kind != kFsEventItemIsDir) continue;
        if (path_wd.count(child)) {
          todo.push_back(std::move(child));
          continue;
        }
        out->push_back({child, kFsEventItemCreated | kFsEventItemIsDir});
        WatchTree(child, out, true, nullptr);
      }
    }
  }

  void Push(std::vector<FsEvent>* out, std::string path, uint32_t flags, uint32_t move_id = 0) {
    FsEvent e{std::move(path), flags, move_id};
    // A write in many calls gives a run of equal records: one is enough.
    if (!out->empty() && out->back() == e) return;
    out->push_back(std::move(e));
  }

  void Handle(const inotify_event* ev, std::vector<FsEvent>* out) {
    // The two halves of one move are queued one after the other: anything
    // else after a folder's move-away means it left every root.
    if (move_pending && !((ev->mask & IN_MOVED_TO) && ev->cookie == move_cookie)) ResolvePendingMove();
    if (ev->mask & IN_Q_OVERFLOW) {
      for (const std::string& root : roots)
        out->push_back({root, kFsEventMustScanSubDirs | kFsEventKernelDropped | kFsEventItemIsDir});
      ResolvePendingMove();
      Resync(out);
      return;
    }
    auto it = wd_path.find(ev->wd);
    if (it == wd_path.end()) return;
    const std::string dir = it->second;
    if (ev->mask & IN_IGNORED) {
      DropWatch(ev->wd, false);
      return;
    }
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // Only a root's own watch speaks for itself; other folders are
      // reported by their parent's watch.
      if (roots.count(dir)) {
        Push(out, dir, kFsEventRootChanged | kFsEventItemIsDir);
        DropTree(dir, dir, true);
      }
      return;
    }
    if (ev->len == 0) return;
    std::string path = join(dir, ev->name);
    bool folder = (ev->mask & IN_ISDIR) != 0;
    uint32_t kind = folder ? kFsEventItemIsDir : kind_of(path);

    if (ev->mask & IN_MOVED_FROM) {
      ResolvePendingMove();
      Push(out, path, kFsEventItemRenamed | kind, ev->cookie);
      if (folder) {
        move_pending = true;
        move_cookie = ev->cookie;
        move_path = path;
      }
      return;
    }
    if (ev->mask & IN_MOVED_TO) {
      Push(out, path, kFsEventItemRenamed | kind, ev->cookie);
      if (folder) {
        bool paired = move_pending && move_cookie == ev->cookie;
        move_pending = false;
        if (paired && path_wd.count(move_path)) {
          MoveTree(move_path, path);
          WatchUnwatched(path, out);
        } else if (paired) {
          // Made and moved before its creation was read: its watch could
          // not be added under the old name, and what was put in it then
          // was never heard of.
          WatchTree(path, out, true, nullptr);
        } else {
          WatchTree(path, out, false, nullptr);
        }
      }
      return;
    }
    if (ev->mask & IN_CREATE) {
      Push(out, path, kFsEventItemCreated | kind);
      if (folder) WatchTree(path, out, true, nullptr);
    }
    if (ev->mask & IN_DELETE) Push(out, path, kFsEventItemRemoved | kind);
    if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) Push(out, path, kFsEventItemModified | kind);
    if (ev->mask & IN_ATTRIB) Push(out, path, kFsEventItemInodeMetaMod | kFsEventItemXattrMod | kind);
  }

  void Deliver(std::vector<FsEvent>& events) {
    if (!events.empty()) sink->OnFsEvents(events);
    events.clear();
  }

  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<FsEvent> events;
    while (!stop.load()) {
      bool reading = !paused.load();
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {reading ? fd : -1, POLLIN, 0}};
      int timeout;
      {
        std::lock_guard<std::mutex> lock(mutex);
        timeout = move_pending ? kMovePairingMs : -1;
      }
      int n = poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t value;
        (void)!read(wake_fd, &value, sizeof value);
        continue;
      }
      if (n == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ResolvePendingMove();
        continue;
      }
      if (!(fds[1].revents & POLLIN)) continue;
      ssize_t len = read(fd, buffer, sizeof buffer);
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (ssize_t i = 0; i < len;) {
          const inotify_event* ev = reinterpret_cast<const inotify_event*>(buffer + i);
          Handle(ev, &events);
          i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      Deliver(events);
    }
  }

  void Wake() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }
};

FsEventStream::FsEventStream(FsEventSink* sink) : state_(new State) { state_->sink = sink; }

FsEventStream::~FsEventStream() {
  Stop();
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->fd >= 0) close(state_->fd);
  if (state_->wake_fd >= 0) close(state_->wake_fd);
}

int FsEventStream::Start() {
  State& s = *state_;
  if (s.reader.joinable()) return 0;
  std::vector<FsEvent> events;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd < 0) {
      s.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (s.fd < 0) return errno;
    }
    if (s.wake_fd < 0) {
      s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (s.wake_fd < 0) return errno;
    }
    for (const std::string& root : s.roots)
      if (!s.path_wd.count(root)) s.WatchTree(root, &events, false, nullptr);
  }
  s.stop.store(false);
  s.reader = std::thread([&s] { s.Run(); });
  s.Deliver(events);
  return 0;
}

void FsEventStream::Stop() {
  State& s = *state_;
  if (!s.reader.joinable()) return;
  s.stop.store(true);
  s.Wake();
  s.reader.join();
}

int FsEventStream::AddRoot(const std::string& root) {
  State& s = *state_;
  std::vector<FsEvent> events;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.roots.insert(root).second) return 0;
    if (s.fd >= 0) result = s.WatchTree(root, &events, false, nullptr);
  }
  s.Deliver(events);
  return result;
}

void FsEventStream::RemoveRoot(const std::string& root) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.roots.erase(root)) return;
  if (s.fd >= 0) s.DropTree(root, root, true);
}

std::vector<std::string> FsEventStream::GetRoots() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::vector<std::string>(state_->roots.begin(), state_->roots.end());
}

size_t FsEventStream::WatchCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wd_path.size();
}

bool FsEventStream::WatchLimitReached() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->limit_reached;
}

void FsEventStream::SetPausedForTest(bool paused) {
  state_->paused.store(paused);
  state_->Wake();
}

void FsEventStream::ForceOverflowForTest() {
  State& s = *state_;
  std::vector<FsEvent> events;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    while (read(s.fd, buffer, sizeof buffer) > 0) {
    }
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    s.Handle(&overflow, &events);
  }
  s.Deliver(events);
}

void FsEventStream::SetWatchLimitForTest(int64_t limit) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->test_limit = limit;
}
