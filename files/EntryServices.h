// What file entries may have replaced at start-up or in tests: the removal
// of a version's loaded transfer (default: the process's transfer session)
// and the placeholder names of selective sync. Members left null take the
// defaults below.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

struct EntryServices {
  // Removes the loaded transfer whose key is this info hash; true when one
  // was removed. Default: the process's transfer session.
  bool (*remove_loaded_transfer)(const uint8_t info_hash[20]) = nullptr;
  // The placeholder suffix of a name. Default ".qvsc" for a folder, else ".qvs".
  qstring (*placeholder_suffix)(const char* name, bool folder) = nullptr;
  // Whether a path names a placeholder file. Default: ".qvs" lies within the
  // last five characters of the path.
  bool (*is_placeholder_path)(const char* path) = nullptr;
};

// Replaces the registered services (members left null take the default).
void RegisterEntryServices(const EntryServices& services);

// The calls, through the registered service or its default.
bool EntryRemoveLoadedTransfer(const uint8_t info_hash[20]);
qstring EntryPlaceholderSuffix(const char* name, bool folder);
bool EntryIsPlaceholderPath(const char* path);
