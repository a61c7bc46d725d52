// Diagnostic reports of folders and the ZIP writer of reports and feedback
// packs (see ReportAssembler.h).
#include "reports/ReportAssembler.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kLogFeedback = 0x8000;
constexpr size_t kCopyBlock = size_t{1} << 20;

// True when `text` ends with `tail`. A tail longer than the text gives false, and an empty tail
// matches any text.
bool ends_with(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && memcmp(text + n - m, tail, m) == 0;
}

}  // namespace

bool ReportZip::Create(const char* path) {
  // Kept so that Close can remove the archive's file when any step fails.
  path_ = path;
  // The name is claimed first: minizip would truncate a file already there.
  int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  close(fd);
  // The empty file just claimed is opened as a new archive. When minizip cannot open it, the
  // claimed name is removed so that nothing is left behind.
  zip_ = zipOpen64(path, APPEND_STATUS_CREATE);
  ok_ = zip_ != nullptr;
  if (!ok_) unlink(path);
  return ok_;
}

bool ReportZip::Open(const char* name, int level, bool large) {
  if (!ok_) return false;
  zip_fileinfo info = {};
  // Level 0 (kStored) writes the entry uncompressed with method 0. Any other level deflates, and
  // kDefaultLevel lets zlib choose.
  const int method = level == kStored ? 0 : Z_DEFLATED;
  // `large` turns on ZIP64 for this entry. A failure here is kept in ok_, so every later call does
  // nothing.
  ok_ =
      zipOpenNewFileInZip64(zip_, name, &info, nullptr, 0, nullptr, 0, nullptr, method, level, large ? 1 : 0) == ZIP_OK;
  return ok_;
}

bool ReportZip::Write(const void* bytes, size_t length) {
  // minizip takes at most 4 GiB - 1 per call.
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  while (ok_ && length > 0) {
    // Each call gets at most 0x40000000 bytes, so a buffer three times that size goes in three
    // calls. A failed call ends the loop and sticks in ok_.
    unsigned n = static_cast<unsigned>(std::min<size_t>(length, 0x40000000));
    ok_ = zipWriteInFileInZip(zip_, at, n) == ZIP_OK;
    at += n;
    length -= n;
  }
  return ok_;
}

bool ReportZip::AddBytes(const char* name, const void* bytes, size_t length, int level) {
  // Entries of 0xFFFFFFFF bytes or more are opened as ZIP64. The entry is closed even when the
  // write failed, because Write's result already sits in ok_.
  if (!Open(name, level, length >= 0xFFFFFFFFull)) return false;
  Write(bytes, length);
  if (zipCloseFileInZip(zip_) != ZIP_OK) ok_ = false;
  return ok_;
}

bool ReportZip::AddFile(const char* name, const char* path, int level) {
  int64_t size = 0;
  // A size that cannot be read stays 0, so the entry is opened without ZIP64.
  get_file_size(path, &size);
  if (!Open(name, level, size >= 0xFFFFFFFFll)) return false;
  int fd = open_regular_file(path, O_RDONLY, 0);
  if (fd >= 0) {
    char* block = static_cast<char*>(malloc(kCopyBlock));
    for (;;) {
      size_t n = 0;
      bool read_ok = read_fd(fd, block, kCopyBlock, &n);
      if (n > 0 && !Write(block, n)) break;
      // A read error or a short read (the file's end) ends the copy. A file whose length is an
      // exact multiple of the block ends with one read of zero bytes.
      if (!read_ok || n < kCopyBlock) break;
    }
    free(block);
    close(fd);
  }
  if (zipCloseFileInZip(zip_) != ZIP_OK) ok_ = false;
  return ok_;
}

bool ReportZip::Close() {
  // With no open archive there is nothing to end: Create failed, or Close already ran.
  if (!zip_) return false;
  if (zipClose(zip_, nullptr) != ZIP_OK) ok_ = false;
  zip_ = nullptr;
  if (!ok_) unlink(path_.c_str());
  return ok_;
}

// An archive that was never closed counts as failed, so Close removes its file.
ReportZip::~ReportZip() {
  if (zip_) {
    ok_ = false;
    Close();
  }
}

void ReportAssembler::CollectRecords(const SyncFileEntryTree& tree, Vector<uint8_t>* records) {
  Vector<uint8_t> one;
  // Tree nodes without an entry add nothing. `one` is reused for every entry's record.
  for (auto it = tree.Begin(); it != tree.End(); it.Next()) {
    const SyncFileEntry* entry = it.Get()->entry;
    if (!entry) continue;
    entry->WriteBinary(one);
    records->append(one.begin(), one.size());
  }
}

bool ReportAssembler::Write(const char* path, const Vector<uint8_t>& records, uint64_t folder_id,
                            const char* directory) {
  ReportZip zip;
  if (!zip.Create(path)) {
    log_info(kLogFeedback, "FEEDBACK: cannot create report \"%s\"", path);
    return false;
  }
  // The result is not checked here: a failure sticks in the ReportZip, and Close reports it.
  zip.AddBytes("files.bin", records.begin(), records.size(), ReportZip::kBest);

  std::vector<qstring> journals;
  get_directory_entries(journals, directory, string_fmt("%Lu.*.journal*", folder_id).c_str());
  // Sorted by bytes, so the entries keep the same order whatever order the listing gives.
  std::sort(journals.begin(), journals.end(),
            [](const qstring& a, const qstring& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  for (const qstring& name : journals) {
    qstring file = string_fmt("%s/%s", directory, name.c_str());
    // Something that is not a regular file (gone since the listing, a link,
    // a folder) is left out.
    if (!is_regular_file(file.c_str())) continue;
    // Archives of journals are ZIP files already.
    zip.AddFile(name.c_str(), file.c_str(), ends_with(name.c_str(), ".zip") ? ReportZip::kStored : ReportZip::kBest);
  }
  if (!zip.Close()) {
    log_info(kLogFeedback, "FEEDBACK: report \"%s\" could not be written", path);
    return false;
  }
  return true;
}

qstring ReportAssembler::Assemble(uint64_t folder_id) {
  Vector<uint8_t> records;
  {
    // The core lock is held only while the entries are read. The archive is written after the lock
    // is released.
    CoreLock lock;
    SyncFolder* folder = FolderRegistry::Instance().FindById(folder_id);
    if (!folder) return qstring();
    const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController();
    if (!files || !files->GetTree()) return qstring();
    CollectRecords(*files->GetTree(), &records);
  }
  qstring dir = GetStoragePath();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  uint32_t stamp = static_cast<uint32_t>(seconds_clock());
  // Up to 1000 names are tried, each one number further on. For example, stamp 500 is taken, so
  // 501 is tried next.
  for (int tries = 0; tries < 1000; tries++, stamp++) {
    qstring path = string_fmt("%s/%Lu.%u.report", dir.c_str(), folder_id, stamp);
    if (!is_missing_path(path.c_str())) continue;
    if (Write(path.c_str(), records, folder_id, dir.c_str())) return path;
    // Taken between the look and the claim: try the next number.
    if (!is_missing_path(path.c_str())) continue;
    return qstring();
  }
  return qstring();
}
