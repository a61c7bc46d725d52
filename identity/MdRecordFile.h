// Reading and writing one master-folder record file: a file that holds one
// bencoded dictionary. Other devices write these files, so paths are taken
// relative to the master folder's root and nothing below the root is
// followed if it is a link; a read is capped in size and refuses anything
// but a regular file; a write lands whole or not at all, and the changed
// path is reported to the folder scanner so that the master folder's peers
// receive it.
#pragma once

#include <cstddef>

#include "foundation/templates.h"

class BencEntity;
class MdSerializable;

// Record files are tiny; a larger file is refused unread.
constexpr size_t kMaxRecordFileSize = size_t{1} << 20;

// True when `rel` below `root` is a regular file of at most
// kMaxRecordFileSize bytes that holds exactly one dictionary, which is then
// moved into *out.
bool LoadBencodeFile(const qstring& root, const qstring& rel, BencEntity* out);
// The same for the entry `name` of a folder open as `dir` (the name is not
// followed if it is a link); `shown` names the file in the log. Loads of
// many files in one folder open the folder once.
bool LoadBencodeFileAt(int dir, const qstring& name, const qstring& shown, BencEntity* out);
// The folder `rel` below `root` opened without following a link (-1 when it
// cannot be); the caller closes it.
int OpenRecordDirectory(const qstring& root, const qstring& rel);
// Writes the dictionary to a temporary file in the root's ".sync" (which the
// scanner ignores), flushes it and renames it over `rel`. True only when
// every byte reached the file and the rename succeeded; a failure leaves the
// old file as it was. The path is reported to the scanner either way.
bool SaveBencodeFile(const qstring& root, const qstring& rel, const BencEntity& dict);
// The record-file rule: the dictionary in the file (empty when it cannot be
// read), the record's keys written over it, the result saved. Keys another
// program version wrote survive.
bool WriteRecordFile(const qstring& root, const qstring& rel, const MdSerializable& record);
// Removes the file `rel` below `root` (never through a link) and reports it.
bool DeleteRecordFile(const qstring& root, const qstring& rel);
// Removes the folder `rel` below `root` with everything in it (no link on
// the way or inside is followed) and reports it.
bool DeleteRecordTree(const qstring& root, const qstring& rel);
// Creates the folder `rel` below `root` with the missing folders on the way
// (never through a link). True when it is there.
bool MakeRecordDirectory(const qstring& root, const qstring& rel);
// A name from elsewhere (a notification id, a storage key) becomes a record
// file name only when it is not empty, not "." or "..", holds no "/" or NUL
// and does not begin with ".".
bool IsRecordFileName(const qstring& name);
// Tells the folder scanner that the path changed (written or deleted here).
void ReportPathChanged(const qstring& path);
