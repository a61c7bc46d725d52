// The records the API gives of a folder's file tree: one per node, with its
// children's records one level deep or down the whole subtree.
#pragma once

class BencEntity;
class SyncFolder;
class SyncNode;

enum class FileMembers { kNone, kOneLevel, kSubtree };

// Fills `out` with the node's record: identifier, name, state and type,
// modification time, paths; a file's hash, pieces, size and (in a selective
// folder) whether it is selected; the members asked for, never for a file.
void FileNodeToJson(const SyncFolder& folder, const SyncNode* node, FileMembers members, BencEntity& out);
