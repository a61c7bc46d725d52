// Guarded state files: a save writes "<P>.new", proves that it reads back
// with a matching guard, and only then swaps it in while the previous file
// becomes "<P>.old"; a load falls back to "<P>.new" and then "<P>.old". A
// crash or a full disk during a save never leaves the system without a
// usable copy.
#pragma once

#include <cstddef>

#include "foundation/FileGuard.h"

// Codes of load_file_guarded.
enum GuardedLoadCode : int {
  GUARDED_LOADED = 0,          // the file itself
  GUARDED_LOADED_BACKUP = 1,   // "<P>.new" or "<P>.old"
  GUARDED_NOT_LOADED = 2,      // no candidate could be loaded
  GUARDED_LOADED_DAMAGED = 3,  // only a candidate whose guard does not match
};

// Saves `data` (bencoded dictionaries get the guard) under `path`. True when
// the new content is in place. On false the current file is untouched: the
// ".new" file could not be written (it is removed), or it did not read back
// with a matching guard or was refused by the callback (it is left for
// inspection).
bool save_file_guarded(const char* path, const void* data, size_t length,
                       LoadCallback callback, void* context);

// Loads the first of P, "<P>.new", "<P>.old" whose guard matches and whose
// data the callback accepts. Only when none does, the candidates whose guard
// did not match are offered to the callback in the same order
// (GUARDED_LOADED_DAMAGED); their ".bad" copies are kept.
int load_file_guarded(const char* path, LoadCallback callback, void* context);
