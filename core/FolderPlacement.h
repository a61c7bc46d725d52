// Where new folders go: a free path for a folder name below the folders
// storage path, and a checked change of that storage path. The user
// interface's actions and the developer API answer from the same checks.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class SyncManager;

// Core error codes of these checks.
constexpr int32_t kPlacementPathRefused = 108;  // the directory policy refuses it
constexpr int32_t kPlacementNoFreePath = 109;   // every numbered name is taken

// One path component: not empty, not "." or "..", no "/".
bool IsSingleFolderName(const qstring& name);

// The first of "<storage>/<name>", "<storage>/<name> (1)", ... that is not an
// existing directory, when the directory policy allows it. 0 with `path`
// set, 108 when the policy refuses it (or the name is not one component),
// 109 when none is free.
int32_t SuggestFolderPath(SyncManager& manager, const qstring& name, qstring* path);

// Checks the requested folders storage path against the directory policy,
// creates it when no directory root is configured, and stores it. 0 with
// `resolved` set to the path stored; 108 refused by the policy, 101 an
// existing directory that cannot be read and written or one that could not
// be made, 100 not a directory.
int32_t ApplyFoldersStoragePath(SyncManager& manager, const qstring& requested, qstring* resolved);

// Deletes a removed folder's directory tree (links inside are removed as
// links: nothing outside goes). 0 when it is gone; else the failure is
// logged and the code is 105 when a directory is still there, 100 when not.
int32_t DeleteFolderTree(const qstring& path);
