// Reader of a whole ZIP archive held in memory (language packs and other
// bundled archives), on top of minizip's unzip interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/FileData.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

class ZipArchive {
 public:
  // Last error values besides the source's own error code.
  enum Error : int {
    kOk = 0,
    kNotFound = 1,
    kReadEmpty = 2,
    kEntryFailed = 3,
    kDirectoryUnreadable = 4,
  };

  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens the archive over the source's bytes and lists its entries.
  void open(std::shared_ptr<FileData> source);
  // Reads one entry (one leading "/" of the name is dropped) into `out`.
  bool read_file(const char* name, Vector<uint8_t>* out);

  // Whether an archive was opened (its directory could be read).
  bool is_open() const { return handle_ != nullptr; }
  int last_error() const { return error_; }
  // The entries' names in directory order.
  const std::vector<qstring>& entry_names() const { return names_; }

  // The memory view minizip reads through (used by its I/O callbacks).
  const uint8_t* view_start_ = nullptr;
  uint64_t view_position_ = 0;
  uint64_t view_size_ = 0;

 private:
  void close_handle();

  std::shared_ptr<FileData> source_;
  void* handle_ = nullptr;
  int error_ = kOk;
  std::vector<qstring> names_;
  RecursiveMutex mutex_;
};
