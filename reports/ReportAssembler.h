// A folder's diagnostic report for a feedback upload: a ZIP archive in the
// storage folder holding the binary record of every entry of the folder
// ("files.bin") and the folder's own journal files, and the small ZIP writer
// that the report and the feedback pack are written with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class SyncFileEntryTree;

// A new ZIP archive written entry by entry (minizip). The first failure
// sticks: later calls do nothing and Close reports it, removing the file.
class ReportZip {
 public:
  // Levels of the entries (zlib's): stored, and the best compression.
  static constexpr int kStored = 0;
  static constexpr int kBest = 9;
  static constexpr int kDefaultLevel = -1;

  // Creates the file; it must not exist yet, so that two writers never
  // share one name (false when it exists or cannot be made).
  bool Create(const char* path);
  bool AddBytes(const char* name, const void* bytes, size_t length, int level);
  // Copies a file into an entry in blocks of 1 MiB; a file that cannot be
  // opened gives an empty entry.
  bool AddFile(const char* name, const char* path, int level);
  // Ends the archive (empty comment). False, and the file removed, when any
  // step failed.
  bool Close();
  ~ReportZip();

 private:
  bool Open(const char* name, int level, bool large);
  bool Write(const void* bytes, size_t length);

  void* zip_ = nullptr;
  qstring path_;
  bool ok_ = false;
};

class ReportAssembler {
 public:
  // Makes "<folder id>.<seconds clock>.report" in the storage folder for
  // the running folder with this id (the core lock is taken while its
  // entries are read). Its path, or empty when the folder is not running,
  // has no files controller, or the archive could not be written. A name
  // in use (another report of the folder within the same second) is never
  // overwritten: the number grows until the name is free.
  static qstring Assemble(uint64_t folder_id);

  // The binary records of every entry of the tree, one after another in the
  // tree's order, appended to `records` (core lock held).
  static void CollectRecords(const SyncFileEntryTree& tree, Vector<uint8_t>* records);
  // Writes the report at `path`: "files.bin" from the records, then every
  // journal of the folder found in `directory`, each under its own name.
  // False (nothing left behind) when the archive could not be written.
  // A folder's journals are "<id>.<anything>.journal" and its archives:
  // the id must be followed by a dot, so folder 12 does not take the
  // journals of folder 123.
  static bool Write(const char* path, const Vector<uint8_t>& records, uint64_t folder_id, const char* directory);
};
