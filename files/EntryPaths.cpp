// Names and paths of file entries: the sync name peers know and the name on
// disk where the file system needs another one, the logical path that keys the
// database and merges, the path on disk, and the entry's special files in the
// folder's hidden ".sync" folder (temporary, old-version, part, stream and
// placeholder files).
#include <cstring>

#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"
#include "transfer/SyncFileInfo.h"

namespace {

// Follows parent links up to the node that has none; a null node gives null.
const SyncNode* tree_root(const SyncNode* node) {
  while (node && node->parent) node = node->parent;
  return node;
}

// The path of a node from the root: the root's name (the folder's root path),
// then each level's name on disk, or its sync name.
void append_node_path(const SyncNode* node, qstring& out) {
  // Recurses to the root first, so the names come out in order from the top. The root adds its own
  // name, and each lower level adds a slash and then its name on disk or its sync name. For a root
  // named "/r" with child "a" whose name on disk is "A2", and a grandchild "b", the result is
  // "/r/A2/b". A slash is added only after some text, so a root with an empty name gives "A2/b".
  if (!node) return;
  if (!node->parent) {
    out.append(node->name ? node->name : "");
    return;
  }
  append_node_path(node->parent, out);
  if (!out.empty()) out.push_back('/');
  const char* name = node->name_on_disk ? node->name_on_disk : node->name;
  out.append(name ? name : "");
}

}  // namespace

PathVector MakeNodePathVector(const SyncNode* node) {
  PathVector v;
  // The root adds no token, so a root or null node gives an empty vector. Only sync names are
  // used, never names on disk; root→"a"→"b" gives ["a","b"].
  if (!node || !node->parent) return v;
  v = MakeNodePathVector(node->parent);
  v.tokens.emplace_back(node->name ? node->name : "");
  return v;
}

bool SyncFileEntry::CollectComponents(std::vector<qstring>& out) const {
  out.clear();
  // A node in the tree takes precedence over a stored path. False only when the entry has neither.
  if (node_) {
    out = MakeNodePathVector(node_).tokens;
    return true;
  }
  if (path_) {
    out = path_->tokens;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Names

qstring SyncFileEntry::GetName() const {
  if (node_) return qstring(node_->name);
  if (path_ && !path_->tokens.empty()) return path_->tokens.back();
  return qstring();
}

// Null when the name on disk is the sync name.
const char* SyncFileEntry::GetStoredNameOnDisk() const {
  if (node_) return node_->name_on_disk;
  return name_on_disk_ ? name_on_disk_->c_str() : nullptr;
}

qstring SyncFileEntry::GetNameOnDisk() const {
  const char* stored = GetStoredNameOnDisk();
  return stored ? qstring(stored) : GetName();
}

const char* SyncFileEntry::GetNameOnDiskCStr() const {
  if (const char* stored = GetStoredNameOnDisk()) return stored;
  // The pointer points into the node's or the entry's own storage and is valid only while that
  // name stays unchanged.
  if (node_) return node_->name;
  if (path_ && !path_->tokens.empty()) return path_->tokens.back().c_str();
  return nullptr;
}

void SyncFileEntry::SetNameOnDisk(const char* name) {
  // A null or empty name means the name on disk is the sync name again.
  if (!name || !*name) {
    ClearNameOnDisk();
    SetDirty();
    return;
  }
  if (node_) {
    // The copy is made before the old name is freed, so passing the node's own current
    // name_on_disk still works.
    char* copy = node_->CopyName(name);
    node_->FreeName(node_->name_on_disk);
    node_->name_on_disk = copy;
  } else {
    name_on_disk_ = std::make_unique<qstring>(name);
  }
  SetDirty();
}

void SyncFileEntry::ClearNameOnDisk() {
  if (node_) {
    node_->FreeName(node_->name_on_disk);
    node_->name_on_disk = nullptr;
    SetDirty();
  } else {
    name_on_disk_.reset();
  }
}

void SyncFileEntry::AttachToNode(SyncNode* node) {
  // The entry must not already be in a tree; if it is, this asserts and changes nothing.
  if (node_) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  // From here on the node supplies the path and root, so the detached copies go. A stored name on
  // disk moves into the node's storage.
  path_.reset();
  root_path_.reset();
  node_ = node;
  if (name_on_disk_ && node_) {
    char* copy = node_->CopyName(name_on_disk_->c_str());
    node_->FreeName(node_->name_on_disk);
    node_->name_on_disk = copy;
  }
  name_on_disk_.reset();
}

void SyncFileEntry::DetachFromNode() {
  // The encrypted node's back link is cleared only while it still points to this entry.
  if (encrypted_node_) {
    if (encrypted_node_->entry == this) encrypted_node_->entry = nullptr;
    encrypted_node_ = nullptr;
  }
  if (!node_) return;
  // The root path, sync path and name on disk are captured while node_ is still set. Every later
  // path call then answers as it did inside the tree.
  root_path_ = std::make_unique<qstring>(GetRootPath());
  path_ = std::make_unique<PathVector>(MakeNodePathVector(node_));
  if (node_->name_on_disk) name_on_disk_ = std::make_unique<qstring>(node_->name_on_disk);
  node_ = nullptr;
}

// ---------------------------------------------------------------------------
// Paths

qstring SyncFileEntry::GetLogicalPath() const {
  // Sync names only, joined without the root. This is the key that stays fixed when a name on disk
  // changes.
  if (node_) return MakeNodePathVector(node_).join();
  return path_ ? path_->join() : qstring();
}

qstring SyncFileEntry::GetPath() const {
  qstring out;
  if (node_) {
    append_node_path(node_, out);
    return out;
  }
  out = root_path_ ? *root_path_ : qstring();
  out.push_back('/');
  // A detached entry with its own name on disk keeps the parent components and puts that name in
  // place of the last sync name. The check for a slash avoids doubling the one already there.
  if (name_on_disk_) {
    if (path_) out.append(path_->parent());
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(*name_on_disk_);
  } else if (path_) {
    out.append(path_->join());
  }
  return out;
}

qstring SyncFileEntry::GetRelativePath() const {
  qstring path = GetPath();
  qstring root = GetRootPath();
  // Strips the root and its slash, so root "/r" and path "/r/a/b" give "a/b". Checking for the
  // slash keeps "/r2/x" from matching root "/r". A path outside the root comes back whole.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return qstring(path.substr(root.size() + 1));
  return path;
}

qstring SyncFileEntry::GetRootPath() const {
  if (node_) {
    const SyncNode* root = tree_root(node_);
    return qstring(root ? root->name : nullptr);
  }
  return root_path_ ? *root_path_ : qstring();
}

qstring SyncFileEntry::GetStoredRootPath() const {
  // Unlike GetRootPath, a stored root path is preferred here even while the entry is in a tree.
  if (root_path_) return *root_path_;
  const SyncNode* root = tree_root(node_);
  return qstring(root ? root->name : nullptr);
}

PathVector SyncFileEntry::GetPathVector() const {
  if (node_) return MakeNodePathVector(node_);
  return path_ ? *path_ : PathVector();
}

// A name on disk leaves room for the placeholder extension beside it.
static_assert(SyncFileEntry::kMaxExtensionLength <= kCompanionSuffixBytes);

qstring SyncFileEntry::GetPlaceholderPath() const { return AppendPlaceholderExtension(GetPath().c_str()); }

qstring SyncFileEntry::AppendPlaceholderExtension(const char* path) const {
  qstring out(path);
  out.append(placeholder_ext_);
  return out;
}

qstring SyncFileEntry::GetLocalPath() const { return HasFlag(kPlaceholder) ? GetPlaceholderPath() : GetPath(); }

// ---------------------------------------------------------------------------
// Special files

qstring SyncFileEntry::GetHashName() const {
  std::vector<qstring> names;
  // Sync names are used, so the name in ".sync" stays the same when a name on disk changes.
  CollectComponents(names);
  SHA1Hasher sha;
  // Each name with its terminating zero, so "ab"/"c" and "a"/"bc" differ.
  for (const qstring& n : names) sha.update(n.c_str(), n.size() + 1);
  return string_fmt("%H", sha.finish());
}

qstring SyncFileEntry::RuzOzurDirFilePath(const char* suffix) const {
  // The result is "<root>/.sync/<hash name><suffix>", and a null suffix adds nothing.
  qstring out = GetRootPath();
  out.append("/.sync/");
  out.append(GetHashName());
  out.append(suffix ? suffix : "");
  return out;
}

qstring SyncFileEntry::GetStreamFilePath() const {
  qv_assert(GetType() == kStream);
  qstring out = GetRootPath();
  out.append("/.sync/Streams/");
  // Streams are spread over subfolders named by the first byte of the file hash as two hex digits.
  // A hash starting 0x3A goes under "Streams/3A/".
  out.append(string_fmt("%02X%s%H", file_hash_[0], "/", file_hash_));
  return out;
}

qstring SyncFileEntry::GetPlaceholderFilePath() const {
  // A non-stream entry uses its placeholder beside the file. A stream kept in a stream file uses
  // that file plus ".qvs". Any other stream uses its hash-named file in ".sync" with ".!sync".
  if (GetType() != kStream) return GetPlaceholderPath();
  if (HasFlag(kStreamInFile)) {
    qstring out = GetStreamFilePath();
    out.append(".qvs");
    return out;
  }
  return RuzOzurDirFilePath(".!sync");
}
