// Whole-file loading into a FileData.
#include "foundation/FileData.h"

#include <errno.h>

#include <cstdlib>

#include "foundation/FileGuard.h"

namespace {

// A null buffer means load_file failed. Its errno becomes the error, or EIO when errno is 0, so
// error() is never 0 on failure. Otherwise the bytes are copied into the FileData and the
// malloc'ed buffer is freed.
std::shared_ptr<FileData> take(char* bytes, size_t length) {
  if (!bytes) return std::make_shared<FileData>(nullptr, 0, errno ? errno : EIO);
  auto out = std::make_shared<FileData>(bytes, length);
  free(bytes);
  return out;
}

}  // namespace

std::shared_ptr<FileData> FileData::load(const char* path) {
  size_t length = 0;
  // A max_size of 0 sets no size limit.
  char* bytes = load_file(path, &length, 0);
  return take(bytes, length);
}

std::shared_ptr<FileData> FileData::load_regular(const char* path) {
  size_t length = 0;
  char* bytes = load_regular_file(path, &length, 0);
  return take(bytes, length);
}
