// Whole-file reading and the file guard. A state file that holds a bencoded
// dictionary carries as its first key ".fileguard" the SHA-1 of its content
// in 40 upper-case hexadecimal digits, so that damage is found before the
// content is parsed. Other content is written and read unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

// The first bytes of guarded content; the 40 digits of the digest follow.
extern const char kFileGuardPrefix[];  // "d10:.fileguard40:"
const size_t kFileGuardPrefixLength = 17;
const size_t kFileGuardLength = 57;    // prefix and digits
const size_t kFileGuardStripped = 56;  // bytes removed after the leading "d"

// What read_guarded_file found.
enum GuardStatus : int {
  GUARD_OK = 0,        // the guard matched, or the content carries none
  GUARD_MISMATCH = 1,  // a guard that does not match (or cannot be read)
};

// Codes of try_load_file.
enum LoadCode : int {
  LOAD_OK = 0,              // read, and the callback accepted the data
  LOAD_NO_FILE = 2,         // no regular file of that name
  LOAD_GUARD_MISMATCH = 3,  // the guard does not match; the callback was not asked
  LOAD_REFUSED = 4,         // read, and the callback refused the data
  LOAD_UNREADABLE = 5,      // there, but could not be read
};

// Takes the data of a loaded file (without its guard): true when it is
// acceptable (for example, it parses and has been taken over).
using LoadCallback = bool (*)(const void* data, size_t length, void* context);

// The whole file in a new heap buffer (free()) with a NUL after the last
// byte, its length in *length. Null (length 0) when the file cannot be
// opened, sized or read completely, or is larger than `max_size` (not 0):
// then the error number is ENOMEM.
char* load_file(const char* path, size_t* length, size_t max_size);
// load_file of one of the core's own files: a link under the name or
// anything but a regular file is refused (kNotRegularFile, FileUtil.h).
char* load_regular_file(const char* path, size_t* length, size_t max_size);

// State files larger than this are not read (try_load_file answers
// LOAD_UNREADABLE): far more than any holds, and never read into memory whole.
constexpr size_t kMaxStateFileSize = size_t{64} << 20;

// Creates the file anew (readable by its owner only) and writes the data,
// with the guard when it begins with "d"; the data reach the disk before
// this answers. True when every byte was written.
bool write_guarded_content(const char* path, const void* data, size_t length);

// load_file, then the guard check: intact or unguarded content comes back as
// it is with *status GUARD_OK (a guard is removed, so the data again begin
// with the dictionary's own "d"). A guard that does not match gives
// GUARD_MISMATCH, keeps a copy of the file as "<path>.<n>.bad" and still
// returns the data (stripped when the digits could be read), so the caller
// decides. Null when the file could not be read.
char* read_guarded_file(const char* path, size_t* length, int* status, size_t max_size);

// Reads one candidate file (up to kMaxStateFileSize) and hands its data to
// the callback: one of LoadCode. A link or anything but a regular file under
// the name counts as no file. A guard mismatch gives LOAD_GUARD_MISMATCH
// without asking the callback unless `accept_mismatch`, and keeps a copy of
// the file unless `accept_mismatch` (the copy was kept when it was refused).
int try_load_file(const char* path, LoadCallback callback, void* context, bool accept_mismatch = false);

// Closes a handle and sets it to -1: a registered event is released, anything
// else is closed as a descriptor; -1 is left alone; 0 is reported, then closed.
void close_file(int* handle);
