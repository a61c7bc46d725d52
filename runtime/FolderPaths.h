// The path rules of folder addition: the normal form a folder path is kept
// and compared in, the test that refuses a new folder that would duplicate or
// nest with existing ones, and the directory-root policy that limits where
// the web interface and the API may place folders. Paths are compared as the
// file system resolves them, so a symbolic link can neither hide a nesting
// nor lead a path out of the directory root.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/templates.h"

// Access modes of a folder: 0 read-write and 1 read-only are those of key
// based additions; 2, 3 and 4 belong to other callers and only change which
// of the checks below apply.
enum FolderAccessMode : int32_t {
  kFolderAccessReadWrite = 0,
  kFolderAccessReadOnly = 1,
  kFolderAccessMode2 = 2,
  kFolderAccessMode3 = 3,
  kFolderAccessMode4 = 4,
};

// The absolute path as the system resolves it: symbolic links along the
// longest existing prefix are followed (so is a link named last), "." and
// ".." are applied in order, and the part that does not exist yet is
// appended as written. No trailing "/" except for "/" itself. "" when the
// path is empty, the working directory cannot be read, or links loop.
qstring ResolveRealPath(const char* path);

// The form a folder path is stored and compared in: the resolved path, taken
// in the form the file system holds for it when it exists (letter case as
// stored). The bytes of names are kept as they are on disk. "" stays "".
qstring NormalizeFolderPath(const char* path);

// Whether `path` lies below `folder`: `folder` followed by "/" begins it.
// Both are normal forms ("/" holds every other absolute path).
bool IsPathInsideFolder(const qstring& folder, const qstring& path);

// What the new-folder check needs to know of an existing folder.
struct ExistingFolderInfo {
  qstring path;              // normal form
  Vector<uint8_t> share_id;  // empty when the folder has no key
  int32_t mode = kFolderAccessReadWrite;
  bool writable = false;   // this device may change the folder
  bool selective = false;  // the folder uses selective sync
};

// Which statistics count a refusal grows.
enum FolderCheckRefusal : int32_t {
  kFolderCheckNoRefusal = 0,
  kFolderCheckDuplicateKey = 1,  // refused additions
  kFolderCheckNesting = 2,       // refused nestings
};

// The new-folder rules over the existing folders in order (the caller leaves
// out a folder to be ignored): 0 when allowed, else 200 (same key or path),
// 202 (the path lies inside a folder), 203 (a folder lies inside the path),
// 206 or 208 (a nesting that selective sync forbids). `share_id` is null
// when no key is given; `path` is in normal form.
int32_t CheckNewFolderPath(const std::vector<ExistingFolderInfo>& folders, const qstring& path,
                           const Vector<uint8_t>* share_id, int32_t mode, bool selective, bool from_link,
                           FolderCheckRefusal* refusal);

// Where folders may be placed: a directory root ("" for none), its policy
// (0: anywhere inside; 1: inside, and new folders only inside its existing
// first-level folders) and whitelisted folder names relative to the root.
struct DirectoryPolicy {
  qstring root;
  int32_t policy = 0;
  std::vector<qstring> whitelist;
};

// Checks a requested path (relative ones start at the root, or at the working
// directory without one) in mode 0, 1 or 2: mode 1 also allows the folders
// that hold an allowed folder, and mode 2 under policy 1 allows only paths
// below an existing first-level folder of the root. `resolved`
// (optional) receives the resolved path, which is the one to use. Whitelisted
// folders and the root are resolved as well; a whitelisted name whose real
// path is not inside the root is not honoured.
bool CheckFolderPathPolicy(const DirectoryPolicy& policy, const char* path, int32_t mode, qstring* resolved);
