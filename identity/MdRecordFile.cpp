// Record files of the master folder (see MdRecordFile.h).
#include "identity/MdRecordFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "files/SyncFolderScanner.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/MdSerializable.h"
#include "transfer/osfile.h"

namespace {

// Log category of these messages; failures add kLogDefaultBit as well (see the save failure
// below).
constexpr uint32_t kMdLog = 0x2000;

// A name no other writer in the process uses at the same time.
qstring TemporaryName() {
  // The process id keeps processes that share ".sync" apart, and the atomic counter keeps threads
  // of one process apart: for example "md-1234-0.tmp", then "md-1234-1.tmp".
  static std::atomic<uint64_t> counter{0};
  return string_fmt("md-%Lu-%Lu.tmp", static_cast<uint64_t>(getpid()), counter.fetch_add(1));
}

// Writes the bytes to a new file in the folder and flushes them: 0 or the
// error number.
int WriteWhole(int dir, const qstring& name, const char* bytes, size_t length) {
  // O_EXCL makes the open fail on an existing name instead of writing into it, and O_NOFOLLOW
  // refuses a link; the mode is 0600 narrowed by the saved umask.
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 & ~saved_umask());
  // Falls back to EIO so that a failure can never come back as 0, which means success.
  if (fd < 0) return errno ? errno : EIO;
  int err = write_exact(fd, bytes, length);
  // The flush runs only after every byte was written, so the file that is renamed into place later
  // is complete on disk.
  if (!err) err = sync_fd(fd);
  // Closed on every path; a file that was written only in part stays behind for the caller to
  // unlink.
  close_fd(&fd);
  return err;
}

int Error() { return errno ? errno : EIO; }

}  // namespace

// Does nothing while no scanner instance exists.
void ReportPathChanged(const qstring& path) {
  if (SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance()) scanner->OnPathChanged(path);
}

namespace {

// Reads the whole regular file behind the descriptor, at most the cap: a
// heap buffer (free()) or null.
char* ReadCapped(int fd, size_t* length) {
  struct stat st;
  // The size comes from fstat on the open descriptor, so the file that was checked is the file
  // that is read. A zero-length file, a non-regular file or one above the cap gives null, which
  // means a failed load.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxRecordFileSize)
    return nullptr;
  *length = static_cast<size_t>(st.st_size);
  char* bytes = static_cast<char*>(malloc(*length));
  // A short read frees the buffer and yields null, just like a failed malloc.
  if (bytes && read_exact(fd, bytes, *length) != 0) {
    free(bytes);
    bytes = nullptr;
  }
  return bytes;
}

// Takes ownership of fd and closes it on every path; fd may be -1, and then ReadCapped yields
// null.
bool ParseRecord(int fd, const qstring& shown, BencEntity* out) {
  size_t length = 0;
  char* bytes = ReadCapped(fd, &length);
  close_fd(&fd);
  if (!bytes) {
    log_info(kMdLog, "MD: Failed to load bencode from file %s", shown.c_str());
    return false;
  }
  BencEntity value;
  const char* end = value.parse(bytes, bytes + length);
  // The parse must use up every byte and produce a dictionary: "d...e" followed by trailing bytes
  // fails.
  bool ok = end == bytes + length && value.is_dict();
  free(bytes);
  if (!ok) return false;
  // *out changes only on success.
  out->move_from(value);
  return true;
}

}  // namespace

bool LoadBencodeFile(const qstring& root, const qstring& rel, BencEntity* out) {
  qstring path = path_join(root, rel);
  log_info(kMdLog, "MD: Loading bencode from file %s", path.c_str());
  return ParseRecord(open_file_below_root(root.c_str(), rel.c_str(), OPEN_READ, 0, false), path, out);
}

bool LoadBencodeFileAt(int dir, const qstring& name, const qstring& shown, BencEntity* out) {
  log_info(kMdLog, "MD: Loading bencode from file %s", shown.c_str());
  // A closed folder or a name that fails is_safe_component becomes -1, which ParseRecord logs as a
  // failed load.
  int fd =
      dir >= 0 && is_safe_component(name.c_str(), name.size()) ? open_file_at(dir, name.c_str(), OPEN_READ, 0) : -1;
  return ParseRecord(fd, shown, out);
}

int OpenRecordDirectory(const qstring& root, const qstring& rel) {
  return open_folder_below_root(root.c_str(), rel.c_str(), false);
}

bool SaveBencodeFile(const qstring& root, const qstring& rel, const BencEntity& dict) {
  qstring path = path_join(root, rel);
  log_info(kMdLog, "MD: Saving bencode to file %s", path.c_str());
  size_t length = 0;
  char* bytes = dict.serialize(&length);
  if (!bytes) return false;
  int err = 0;
  // The true argument creates ".sync" when it is missing.
  int temp_dir = open_folder_below_root(root.c_str(), ".sync", true);
  if (temp_dir < 0) err = Error();
  qstring temp = TemporaryName();
  // Each step runs only while err is still 0, so the first error number is the one kept and
  // logged.
  if (!err) err = WriteWhole(temp_dir, temp, bytes, length);
  free(bytes);
  qstring name;
  // The parent is opened only after the temporary file is complete; name receives the last
  // component of rel.
  int parent = err ? -1 : open_parent_below_root(root.c_str(), rel.c_str(), false, &name);
  if (!err && parent < 0) err = Error();
  // renameat replaces an existing target in one step, so a reader sees either the old dictionary
  // or the new one.
  if (!err && renameat(temp_dir, temp.c_str(), parent, name.c_str()) != 0) err = Error();
  // The temporary file is removed after any failure, including a failed rename.
  if (err && temp_dir >= 0) unlinkat(temp_dir, temp.c_str(), 0);
  close_fd(&parent);
  close_fd(&temp_dir);
  if (err) log_info(kMdLog | kLogDefaultBit, "MD: Failed to save bencode to file %s : %d", path.c_str(), err);
  ReportPathChanged(path);
  return err == 0;
}

bool WriteRecordFile(const qstring& root, const qstring& rel, const MdSerializable& record) {
  BencEntity dict;
  // The dictionary starts empty only when the file is missing or cannot be loaded; only then are
  // foreign keys lost.
  if (!LoadBencodeFile(root, rel, &dict)) dict.init_dict();
  record.Save(dict);
  return SaveBencodeFile(root, rel, dict);
}

bool DeleteRecordFile(const qstring& root, const qstring& rel) {
  qstring name;
  int parent = open_parent_below_root(root.c_str(), rel.c_str(), false, &name);
  // With flags 0, unlinkat removes only a non-directory entry; the path is reported only after a
  // removal succeeded.
  bool ok = parent >= 0 && unlinkat(parent, name.c_str(), 0) == 0;
  close_fd(&parent);
  if (ok) ReportPathChanged(path_join(root, rel));
  return ok;
}

bool DeleteRecordTree(const qstring& root, const qstring& rel) {
  qstring name;
  int parent = open_parent_below_root(root.c_str(), rel.c_str(), false, &name);
  // Opening the parent checks the path below root before anything is deleted by its full path.
  if (parent < 0) return false;
  close_fd(&parent);
  // is_directory does not follow a link: a link in the records' place is
  // not walked.
  qstring full = path_join(root, rel);
  bool ok = is_directory(full.c_str()) && delete_tree(full.c_str());
  // Reported even when the removal failed.
  ReportPathChanged(full);
  return ok;
}

bool MakeRecordDirectory(const qstring& root, const qstring& rel) {
  // The descriptor only proves that the folder exists and is closed at once.
  int fd = open_folder_below_root(root.c_str(), rel.c_str(), true);
  bool ok = fd >= 0;
  close_fd(&fd);
  return ok;
}

bool IsRecordFileName(const qstring& name) {
  // The leading-dot test also covers ".", ".." and ".sync".
  if (name.empty() || name[0] == '.') return false;
  // A NUL inside the name makes strlen shorter than size(): "ab\0c" gives 2 against 4, so the name
  // is refused.
  return strlen(name.c_str()) == name.size() && strchr(name.c_str(), '/') == nullptr;
}
