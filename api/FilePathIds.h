// File identifiers of the API: a tree node's absolute path in its folder's
// tree ("/" for the root, "/a/b" below it) in URL-safe Base64 without
// padding, and their way back to the node.
#pragma once

#include <cstddef>

#include "foundation/templates.h"

class SyncNode;
class SyncFileEntryTree;

// The longest path an identifier may decode to; a longer one is refused
// before any byte is decoded.
constexpr size_t kMaxFileIdPathLength = 4096;

// "/" for the root, else "/" and the names from the root joined by "/".
qstring FileTreeAbsolutePath(const SyncNode* node);
// The names from the root joined by "/"; "" for the root.
qstring FileTreePath(const SyncNode* node);
qstring EncodeFileId(const SyncNode* node);

// Decodes either Base64 alphabet, skipping white space and stopping at the
// first "=". False (and *path untouched) when the decoded path could be longer
// than kMaxFileIdPathLength; otherwise true with *path the decoded text up to
// its first NUL, "" when the text does not decode.
bool DecodeFileId(const char* text, qstring* path);

// The node of a decoded path: "" and "/" name the root, otherwise the
// non-empty components from the root; null when there is none.
SyncNode* FindFileNode(const SyncFileEntryTree& tree, const qstring& path);
