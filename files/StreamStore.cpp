// The attribute first, the stream file when the volume refuses (see
// StreamStore.h).
#include "files/StreamStore.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "foundation/FileUtil.h"
#include "transfer/RootedHandle.h"
#include "transfer/osfile.h"

namespace {

// No volume this system runs on keeps a larger value as one attribute, so a
// larger stream goes to its file without being read into memory.
constexpr int64_t kMaxAttributeValue = 1 << 20;

// The whole content of the file below the root; false when it cannot be
// read or is larger than an attribute could be.
bool read_source(const qstring& root, const qstring& source, std::vector<char>& data, int* error) {
  int fd = open_path_below_root(root, source, OPEN_READ, 0);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  int64_t size = get_fd_size(fd);
  if (size < 0 || size > kMaxAttributeValue) {
    *error = size < 0 ? errno : E2BIG;
    close_fd(&fd);
    return false;
  }
  data.resize(static_cast<size_t>(size));
  *error = size > 0 ? read_exact(fd, data.data(), data.size()) : 0;
  close_fd(&fd);
  return *error == 0;
}

// The stream's data as its file's attribute: 0 or the error number.
int write_attribute(const qstring& root, const SyncFileEntry& stream, const qstring& source) {
  std::vector<char> data;
  int error = 0;
  if (!read_source(root, source, data, &error)) return error;
  RootedStreamHandle handle(root, stream.GetPath());
  if (!handle.Open(OPEN_CREATE_NEW)) return handle.GetError();
  if (!data.empty() && handle.Write(data.data(), data.size()) < static_cast<int64_t>(data.size())) {
    error = handle.GetError();
    handle.Close();
    return error ? error : EIO;
  }
  handle.Close();
  return handle.GetError();
}

}  // namespace

StreamStoreResult StoreStreamData(const qstring& root, const SyncFileEntry& stream, const qstring& source,
                                  bool streams_supported, FolderJournal* journal) {
  StreamStoreResult result;
  if (streams_supported) {
    int error = write_attribute(root, stream, source);
    if (error == 0) {
      delete_below_root(root, source);
      result.stored = true;
      return result;
    }
    if (journal)
      journal->Write("unable to store stream \"%s\" as an attribute, error - %d, keeping it as a file",
                     stream.GetPath().c_str(), error);
  }
  qstring file = stream.GetStreamFilePath();
  qstring rel, name;
  int dir = -1;
  int error = EINVAL;
  if (path_below_root(root, file, &rel)) {
    dir = open_parent_below_root(root.c_str(), rel.c_str(), true, &name);
    error = dir < 0 ? errno : 0;
  }
  if (dir < 0) {
    if (journal)
      journal->Write("failed to rename file \"%s\" into original %u", file.c_str(), static_cast<uint32_t>(error));
    delete_below_root(root, source);
    return result;
  }
  close(dir);
  error = rename_below_root(root, source, file);
  if (error == EEXIST) {
    // Named by the data's hash: the file there holds this data already.
    delete_below_root(root, source);
  } else if (error != 0) {
    if (journal)
      journal->Write("failed to rename file \"%s\" into original %u", file.c_str(), static_cast<uint32_t>(error));
    delete_below_root(root, source);
    return result;
  }
  result.stored = true;
  result.in_file = true;
  return result;
}
