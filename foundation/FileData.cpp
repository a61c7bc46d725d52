// Whole-file loading into a FileData.
#include "foundation/FileData.h"

#include <errno.h>

#include <cstdlib>

#include "foundation/FileGuard.h"

std::shared_ptr<FileData> FileData::load(const char* path) {
  size_t length = 0;
  char* bytes = load_file(path, &length, 0);
  if (!bytes) return std::make_shared<FileData>(nullptr, 0, errno ? errno : EIO);
  auto out = std::make_shared<FileData>(bytes, length);
  free(bytes);
  return out;
}
