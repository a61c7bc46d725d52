// Folder path rules: resolution, the new-folder check and the directory-root
// policy (see FolderPaths.h).
#include "runtime/FolderPaths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "platform/FileSystem.h"

namespace {

// Links followed in one resolution before it counts as a loop (the system's
// own limit).
constexpr int kMaxLinkHops = 40;

// Splits on '/' and drops empty components, so "a//b/" gives "a" and "b"; at_front puts a link's
// components ahead of those still pending, so they are resolved first.
void SplitInto(const std::string& path, std::deque<std::string>* parts, bool at_front) {
  std::deque<std::string> split;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) split.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (at_front)
    parts->insert(parts->begin(), split.begin(), split.end());
  else
    parts->insert(parts->end(), split.begin(), split.end());
}

// Cuts at the last '/': "/a/b" becomes "/a", and "/a" becomes "", which the resolver takes as "/".
void DropLastComponent(std::string* path) {
  size_t slash = path->rfind('/');
  path->resize(slash == std::string::npos ? 0 : slash);
}

bool IsDirectory(const qstring& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsInsideOrSame(const qstring& folder, const qstring& path) {
  return folder == path || IsPathInsideFolder(folder, path);
}

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be cut
// short; the buffer doubles from 256 bytes and gives up at 1 MiB.
bool ReadLink(const std::string& path, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return true;
    }
    if (buf.size() >= (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

qstring WorkingDirectory() {
  // With a null buffer getcwd allocates the string, which must be freed.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return qstring();
  qstring out(cwd);
  free(cwd);
  return out;
}

}  // namespace

qstring ResolveRealPath(const char* path) {
  if (!path || !*path) return qstring();
  std::deque<std::string> pending;
  if (path[0] != '/') {
    qstring cwd = WorkingDirectory();
    if (cwd.empty()) return qstring();
    SplitInto(cwd, &pending, false);
  }
  SplitInto(path, &pending, false);

  std::string resolved;  // "" stands for "/"
  // Once a component is missing, later ones are appended without lookup: "/a/nope/x/.." gives
  // "/a/nope" with missing back at 1.
  int missing = 0;       // trailing components of `resolved` that do not exist
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // With nothing missing, ".." drops a component of the already resolved path, so it climbs
      // out of a link's target as the system does.
      DropLastComponent(&resolved);
      if (missing > 0) missing--;
      continue;
    }
    std::string candidate = resolved + "/" + part;
    if (missing > 0) {
      resolved = std::move(candidate);
      missing++;
      continue;
    }
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      resolved = std::move(candidate);
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    // More than 40 links in one resolution count as a loop, and the result is "".
    if (++hops > kMaxLinkHops) return qstring();
    std::string target;
    if (!ReadLink(candidate, &target)) return qstring();
    // An absolute target restarts from the root; a relative one is read from the link's directory,
    // which is still `resolved` because the candidate was not kept.
    if (!target.empty() && target[0] == '/') resolved.clear();
    SplitInto(target, &pending, true);
  }
  return resolved.empty() ? qstring("/") : qstring(resolved);
}

qstring NormalizeFolderPath(const char* path) {
  if (!path || !*path) return qstring();
  qstring resolved = ResolveRealPath(path);
  // When resolution fails, the lexical normal form is used without its trailing '/' (except for
  // "/"); if that fails as well, the path is kept as given.
  if (resolved.empty()) {
    char* text = normalize_path(path);
    if (!text) return qstring(path);
    resolved = qstring::adopt(text);
    if (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  }
  // The file system's own spelling (letter case as stored, on file systems
  // that fold case); the name bytes stay as they are on disk.
  qstring own;
  // Only an absolute answer from the file system replaces the resolved path.
  if (fs_real_path(resolved.c_str(), &own) && !own.empty() && own[0] == '/') return own;
  return resolved;
}

bool IsPathInsideFolder(const qstring& folder, const qstring& path) {
  if (folder.empty()) return false;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  // The '/' test keeps "/ab" from counting as inside "/a".
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

int32_t CheckNewFolderPath(const std::vector<ExistingFolderInfo>& folders, const qstring& path,
                           const Vector<uint8_t>* share_id, int32_t mode, bool selective, bool from_link,
                           FolderCheckRefusal* refusal) {
  // Reset first, so an allowed path and the plain duplicate-path 200 both leave no refusal.
  if (refusal) *refusal = kFolderCheckNoRefusal;
  auto refuse = [refusal](FolderCheckRefusal why, int32_t code) {
    if (refusal) *refusal = why;
    return code;
  };
  for (const ExistingFolderInfo& f : folders) {
    // A matching key refuses whatever the modes are; an empty key never matches.
    if (share_id && !share_id->empty() && f.share_id.size() == share_id->size() &&
        memcmp(f.share_id.begin(), share_id->begin(), share_id->size()) == 0)
      return refuse(kFolderCheckDuplicateKey, 200);
    // Mode 2 on either side skips every path check; mode 3 skips only the equal-path test.
    if (mode == kFolderAccessMode2 || f.mode == kFolderAccessMode2) continue;
    if (mode != kFolderAccessMode3 && path == f.path) return 200;
    // Mode 4 on either side skips the nesting checks.
    if (mode == kFolderAccessMode4 || f.mode == kFolderAccessMode4) continue;
    // A writable folder may hold (or be held by) a new read-write folder
    // that does not come from a link, unless selective sync is involved.
    bool may_nest = mode == kFolderAccessReadWrite && f.writable && !from_link;
    if (IsPathInsideFolder(f.path, path)) {
      if (!may_nest) return refuse(kFolderCheckNesting, 202);
      if (f.selective || selective) return refuse(kFolderCheckNesting, 208);
      continue;
    }
    // The loop goes on after an allowed nesting, so a later folder can still refuse the path.
    if (IsPathInsideFolder(path, f.path)) {
      if (!may_nest) return refuse(kFolderCheckNesting, 203);
      if (f.selective || selective) return refuse(kFolderCheckNesting, 206);
    }
  }
  return 0;
}

bool CheckFolderPathPolicy(const DirectoryPolicy& policy, const char* path, int32_t mode, qstring* resolved) {
  qstring requested = path ? qstring(path) : qstring();
  qstring root = policy.root.empty() ? qstring() : ResolveRealPath(policy.root.c_str());
  // A root that cannot be resolved is used as written.
  if (!policy.root.empty() && root.empty()) root = policy.root;
  if (!is_absolute_path(requested.c_str()))
    requested = path_join(policy.root.empty() ? WorkingDirectory() : policy.root, requested);
  qstring real = ResolveRealPath(requested.c_str());
  // The resolved path is handed out even when the check fails.
  if (resolved) *resolved = real;
  if (real.empty()) return false;

  bool any_whitelisted = false;
  for (const qstring& name : policy.whitelist) {
    // Each whitelisted name is resolved under the root; a name that is not an existing directory
    // is skipped.
    qstring folder = ResolveRealPath(path_join(policy.root, name).c_str());
    if (!IsDirectory(folder)) continue;
    if (!root.empty() && !IsInsideOrSame(root, folder)) {
      log_info(0x8000, "Whitelisted folder \"%s\" leads outside the directory root, ignored", name.c_str());
      continue;
    }
    any_whitelisted = true;
    if (IsPathInsideFolder(folder, real)) return true;
    // In mode 1 a folder that holds a whitelisted folder, or is that folder, is allowed too.
    if (mode == 1 && IsInsideOrSame(real, folder)) return true;
  }
  // Once any whitelisted folder is valid, the whitelist alone decides and the root policy is not
  // used.
  if (any_whitelisted) return false;

  if (policy.root.empty()) return true;
  if (!IsDirectory(root)) return false;
  if (mode == 1 && IsInsideOrSame(real, root)) return true;
  switch (policy.policy) {
    // Strictly inside: the root itself is refused here and allowed only in mode 1 above.
    case 0: return IsPathInsideFolder(root, real);
    case 1: {
      // For root "/srv" and "/srv/a/b/c", the parent "/srv/a/b" lies inside the root and "/srv/a"
      // must be an existing directory; "/srv/a" itself fails because its parent is the root.
      if (mode != 2) return IsPathInsideFolder(root, real);
      qstring parent = real;
      DropLastComponent(&parent);
      if (!IsPathInsideFolder(root, parent)) return false;
      size_t start = root == "/" ? 1 : root.size() + 1;
      size_t end = real.find('/', start);
      return IsDirectory(qstring(real.substr(0, end)));
    }
    default: return false;
  }
}
