// Reading and writing one master-folder record file: a file that holds one
// bencoded dictionary. Other devices write these files, so a read is capped
// in size and refuses anything but a regular file; a write lands whole or
// not at all, and the changed path is reported to the folder scanner so that
// the master folder's peers receive it.
#pragma once

#include <cstddef>

#include "foundation/templates.h"

class BencEntity;
class MdSerializable;

// Record files are tiny; a larger file is refused unread.
constexpr size_t kMaxRecordFileSize = size_t{1} << 20;

// True when the path is a regular file of at most kMaxRecordFileSize bytes
// that holds exactly one dictionary, which is then moved into *out.
bool LoadBencodeFile(const qstring& path, BencEntity* out);
// Writes the dictionary to a temporary file in `temp_dir` (a folder the
// scanner ignores), flushes it and renames it over `path`. True only when
// every byte reached the file and the rename succeeded; a failure leaves the
// old file as it was. The path is reported to the scanner either way.
bool SaveBencodeFile(const qstring& path, const BencEntity& dict, const qstring& temp_dir);
// The record-file rule: the dictionary in the file (empty when it cannot be
// read), the record's keys written over it, the result saved. Keys another
// program version wrote survive.
bool WriteRecordFile(const qstring& path, const MdSerializable& record, const qstring& temp_dir);
// Tells the folder scanner that the path changed (written or deleted here).
void ReportPathChanged(const qstring& path);
