// Record files of the master folder (see MdRecordFile.h).
#include "identity/MdRecordFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "files/SyncFolderScanner.h"
#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/MdSerializable.h"

namespace {

constexpr uint32_t kMdLog = 0x2000;

// A name no other writer in the process uses at the same time.
qstring TemporaryName(const qstring& temp_dir) {
  static std::atomic<uint64_t> counter{0};
  return string_fmt("%s/md-%Lu-%Lu.tmp", temp_dir.c_str(), static_cast<uint64_t>(getpid()),
                    counter.fetch_add(1));
}

// Writes the bytes to a new file and flushes them: 0 or the error number.
int WriteWhole(const qstring& temp, const char* bytes, size_t length) {
  int fd = open_regular_file(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
  if (fd < 0) return errno ? errno : EIO;
  int err = write_exact(fd, bytes, length);
  if (!err) err = sync_fd(fd);
  close_fd(&fd);
  return err;
}

}  // namespace

void ReportPathChanged(const qstring& path) {
  if (SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance()) scanner->OnPathChanged(path);
}

bool LoadBencodeFile(const qstring& path, BencEntity* out) {
  log_info(kMdLog, "MD: Loading bencode from file %s", path.c_str());
  size_t length = 0;
  char* bytes = is_regular_file(path.c_str()) ? load_regular_file(path.c_str(), &length, kMaxRecordFileSize)
                                              : nullptr;
  if (!bytes || length == 0) {
    log_info(kMdLog, "MD: Failed to load bencode from file %s", path.c_str());
    free(bytes);
    return false;
  }
  BencEntity value;
  const char* end = value.parse(bytes, bytes + length);
  bool ok = end == bytes + length && value.is_dict();
  free(bytes);
  if (!ok) return false;
  out->move_from(value);
  return true;
}

bool SaveBencodeFile(const qstring& path, const BencEntity& dict, const qstring& temp_dir) {
  log_info(kMdLog, "MD: Saving bencode to file %s", path.c_str());
  size_t length = 0;
  char* bytes = dict.serialize(&length);
  if (!bytes) return false;
  int err = 0;
  if (!is_directory(temp_dir.c_str()) && !create_directories(qstring(temp_dir + "/").c_str())) err = errno ? errno : EIO;
  qstring temp = TemporaryName(temp_dir);
  if (!err) err = WriteWhole(temp, bytes, length);
  free(bytes);
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno ? errno : EIO;
  if (err) {
    unlink_path(temp.c_str());
    log_info(kMdLog | kLogDefaultBit, "MD: Failed to save bencode to file %s : %d", path.c_str(),
             err);
  }
  ReportPathChanged(path);
  return err == 0;
}

bool WriteRecordFile(const qstring& path, const MdSerializable& record, const qstring& temp_dir) {
  BencEntity dict;
  if (!LoadBencodeFile(path, &dict)) dict.init_dict();
  record.Save(dict);
  return SaveBencodeFile(path, dict, temp_dir);
}
