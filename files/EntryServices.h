// What file entries need from the layers above the file index: the core's
// event counter (owner times), the transfer session (removing the loaded
// transfer of a version) and the placeholder names of selective sync. Those
// layers register their implementations at start-up; until they do, the
// defaults below apply.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

struct EntryServices {
  // The core's next event number. Default: a counter of this process that
  // starts at 1.
  int64_t (*next_event_id)() = nullptr;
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
int64_t EntryNextEventId();
bool EntryRemoveLoadedTransfer(const uint8_t info_hash[20]);
qstring EntryPlaceholderSuffix(const char* name, bool folder);
bool EntryIsPlaceholderPath(const char* path);
