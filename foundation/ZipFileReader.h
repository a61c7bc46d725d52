// A small reader of ZIP files on disk that walks their local file headers
// (no central directory), for archives with stored and deflated entries of
// known sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

class ZipFileReader {
 public:
  struct Entry {
    qstring name;
    uint32_t data_offset = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint16_t method = 0;
    bool utf8_name = false;
  };

  // A reader of the archive at `path` whose first local header lies at
  // `start_offset`; nothing is read yet.
  static ZipFileReader* create(const char* path, int64_t start_offset);
  static void destroy(ZipFileReader* reader);

  // Walks the local headers. False for encrypted entries, entries with data
  // descriptors, methods other than stored and deflate, bad sizes, or names
  // longer than 1024 bytes.
  bool read_directory();
  // The entry's bytes as a new heap buffer with a NUL behind it (free()), or
  // null; the headers are read again when the file changed since.
  uint8_t* read_entry(const char* name, size_t* length);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  ZipFileReader() = default;
  bool walk(FILE* file);
  bool walk_headers(FILE* file);

  qstring path_;
  int64_t start_offset_ = 0;
  std::vector<Entry> entries_;
  int64_t identity_ = -1;
};
