// Whole-file loading into a FileData.
#include "foundation/FileData.h"

#include <errno.h>

#include <cstdio>

std::shared_ptr<FileData> FileData::load(const char* path) {
  FILE* f = fopen(path, "rbe");
  if (!f) return std::make_shared<FileData>(nullptr, 0, errno ? errno : EIO);
  std::vector<uint8_t> bytes;
  uint8_t block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  int err = ferror(f) ? EIO : 0;
  fclose(f);
  auto out = std::make_shared<FileData>();
  out->bytes_ = std::move(bytes);
  out->error_ = err;
  return out;
}
