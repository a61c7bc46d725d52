// Guarded state files: a save writes "<P>.new", proves that it reads back
// with a matching guard, and only then swaps it in while the previous file
// becomes "<P>.old"; a load falls back to "<P>.new" and then "<P>.old". A
// crash or a full disk during a save never leaves the system without a
// usable copy.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/FileGuard.h"
#include "foundation/templates.h"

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
bool save_file_guarded(const char* path, const void* data, size_t length, LoadCallback callback, void* context);

// What a load that used no candidate found, for its owner.
struct GuardedLoadReport {
  // Candidates that were there but could not be used: unreadable, too large,
  // refused by the callback, or not matching their guard.
  int unusable = 0;
  // Those of them without a ".bad" copy (one that did not match its guard
  // has its copy already).
  std::vector<qstring> uncopied;
};

// Loads the first of P, "<P>.new", "<P>.old" whose guard matches and whose
// data the callback accepts. Only when none does, the candidates whose guard
// did not match are offered to the callback in the same order
// (GUARDED_LOADED_DAMAGED); their ".bad" copies are kept. With a report, a
// load that ends with GUARDED_NOT_LOADED says which candidates were there but
// unusable.
int load_file_guarded(const char* path, LoadCallback callback, void* context, GuardedLoadReport* report = nullptr);
// Moves each uncopied candidate of the report to "<name>.<n>.bad": an owner
// that starts afresh does so first, so that its next save cannot destroy the
// damaged bytes.
void keep_unusable_candidates(const GuardedLoadReport& report);
