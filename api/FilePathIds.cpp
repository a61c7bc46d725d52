// File identifiers of the API (see FilePathIds.h).
#include "api/FilePathIds.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/SyncFileEntryTree.h"
#include "files/SyncNode.h"
#include "foundation/codecs.h"

namespace {

// The names from the root's child down to the node, each preceded by "/".
void AppendNames(const SyncNode* node, qstring& out) {
  // Recursion stops at the node with no parent (the root), so the root adds no name: root→a→b
  // gives "/a/b", while the root or null gives "".
  if (!node || !node->parent) return;
  AppendNames(node->parent, out);
  out.push_back('/');
  out.append(node->name, node->name_length);
}

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; }

}  // namespace

qstring FileTreeAbsolutePath(const SyncNode* node) {
  qstring out;
  AppendNames(node, out);
  // An empty result means the root (or null), which is shown as "/".
  if (out.empty()) out = "/";
  return out;
}

qstring FileTreePath(const SyncNode* node) {
  qstring out;
  AppendNames(node, out);
  // Drops the leading "/": "/a/b" becomes "a/b", and the root gives "".
  return out.empty() ? out : qstring(out.c_str() + 1);
}

qstring EncodeFileId(const SyncNode* node) {
  qstring path = FileTreeAbsolutePath(node);
  size_t length = 0;
  char* text = base64_encode(path.data(), path.size(), &length, false, true);
  if (!text) return qstring();
  while (length > 0 && text[length - 1] == '=') length--;
  qstring out(text, length);
  free(text);
  return out;
}

bool DecodeFileId(const char* text, qstring* path) {
  if (!text) text = "";
  // The characters that carry bits: up to the first "=", blanks skipped.
  size_t length = strcspn(text, "=");
  size_t significant = 0;
  for (size_t i = 0; i < length; i++)
    if (!IsBlank(text[i])) significant++;
  // Every 4 significant characters decode to 3 bytes. The bound is checked before decoding: 5461
  // characters give 4095 bytes and pass, 5464 give 4098 and are refused.
  if (significant * 3 / 4 > kMaxFileIdPathLength) return false;
  // Whole groups of 4 plus 3 bytes of room for a final partial group.
  std::vector<uint8_t> bytes(length / 4 * 3 + 3);
  // Empty text, or text that does not decode, leaves *path as "" and still returns true.
  int n = length == 0 ? -1 : base64_decode(bytes.data(), bytes.size(), text, length);
  path->clear();
  if (n <= 0) return true;
  size_t end = 0;
  while (end < static_cast<size_t>(n) && bytes[end] != 0) end++;
  path->assign(reinterpret_cast<const char*>(bytes.data()), end);
  return true;
}

SyncNode* FindFileNode(const SyncFileEntryTree& tree, const qstring& path) {
  // Both "" and "/" name the root; any other path goes to the tree's own lookup.
  if (path.empty() || path == "/") return tree.GetRoot();
  return tree.FindNode(path.c_str());
}
