// In-memory ZIP reading through minizip with memory-based I/O callbacks.
#include "foundation/ZipArchive.h"

#include <minizip/unzip.h>

#include "foundation/qvlog.h"

namespace {

// The log mask passed with every ZIP message in this file.
constexpr uint32_t kZipMask = 0x800;
constexpr size_t kMaxNameBytes = 1024;

// minizip hands this value back as the stream argument; the other callbacks ignore that argument
// and take the ZipArchive from opaque instead.
voidpf mem_open(voidpf opaque, const void*, int) { return opaque; }

// Copies at most the bytes left in the view and advances the position. With 100 bytes, position 90
// and a request of 20, it copies 10, and the short count tells minizip the data has ended.
uLong mem_read(voidpf opaque, voidpf, void* buf, uLong size) {
  ZipArchive* z = static_cast<ZipArchive*>(opaque);
  uint64_t left = z->view_size_ - z->view_position_;
  if (size > left) size = static_cast<uLong>(left);
  if (size) memcpy(buf, z->view_start_ + z->view_position_, size);
  z->view_position_ += size;
  return size;
}

// The view is read-only: every write reports zero bytes.
uLong mem_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T mem_tell(voidpf opaque, voidpf) { return static_cast<ZipArchive*>(opaque)->view_position_; }

long mem_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  ZipArchive* z = static_cast<ZipArchive*>(opaque);
  uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = z->view_position_; break;
    case ZLIB_FILEFUNC_SEEK_END: base = z->view_size_; break;
    default: return -1;
  }
  // Checked so that no sum can overflow, keeping the target within 0..view_size_. With 100 bytes,
  // SEEK_CUR at 60 with offset 50 fails because 60 > 100 - 50; SEEK_END with offset 0 lands on
  // 100.
  if (offset > z->view_size_ || base > z->view_size_ - offset) return -1;
  z->view_position_ = base + offset;
  return 0;
}

int mem_close(voidpf, voidpf) { return 0; }
int mem_error(voidpf, voidpf) { return 0; }

}  // namespace

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive() { close_handle(); }

void ZipArchive::close_handle() {
  if (handle_) unzClose(static_cast<unzFile>(handle_));
  handle_ = nullptr;
}

void ZipArchive::open(std::shared_ptr<FileData> source) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  // The previous archive is dropped before the new source is looked at, so a failed open leaves
  // is_open() false and no names.
  close_handle();
  names_.clear();
  source_ = std::move(source);
  error_ = kOk;
  if (!source_) {
    error_ = kDirectoryUnreadable;
    return;
  }
  // A source error is recorded, but the directory is still tried; if the directory then reads,
  // that error remains the last error.
  if (source_->error()) {
    error_ = source_->error();
    log_info(kZipMask, "ZIP: Data is broken. Error is %d", error_);
  }
  view_start_ = source_->data();
  view_size_ = source_->data() ? source_->size() : 0;
  view_position_ = 0;

  zlib_filefunc64_def io = {};
  io.zopen64_file = mem_open;
  io.zread_file = mem_read;
  io.zwrite_file = mem_write;
  io.ztell64_file = mem_tell;
  io.zseek64_file = mem_seek;
  io.zclose_file = mem_close;
  io.zerror_file = mem_error;
  // With opaque set to this, the callbacks reach view_start_, view_position_ and view_size_.
  io.opaque = this;
  unzFile zip = unzOpen2_64("memory", &io);
  unz_global_info64 info;
  if (!zip || unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
    log_info(kZipMask, "ZIP: Can't get zip's global info.");
    error_ = kDirectoryUnreadable;
    if (zip) unzClose(zip);
    return;
  }
  handle_ = zip;
  char name[kMaxNameBytes + 1];
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 entry;
    // minizip leaves a name that fills the buffer without its NUL.
    if (unzGetCurrentFileInfo64(zip, &entry, name, kMaxNameBytes, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // A name of kMaxNameBytes or more is cut to that length by this terminator. An entry whose
    // info fails ends the listing, and the names before it are kept.
    name[kMaxNameBytes] = 0;
    names_.emplace_back(name);
  }
}

bool ZipArchive::read_file(const char* name, Vector<uint8_t>* out) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  out->clear();
  // Only one leading '/' is dropped: "//a" looks up "/a".
  if (name && name[0] == '/') name++;
  unzFile zip = static_cast<unzFile>(handle_);
  // The lookup is case-sensitive. With no open archive it fails as UNZ_PARAMERROR and is reported
  // like a missing entry.
  int rc = zip ? unzLocateFile(zip, name, 1) : UNZ_PARAMERROR;
  if (rc != UNZ_OK) {
    log_info(kZipMask, "ZIP: Can't locate [%s] in zip, error %d.", name, rc);
    error_ = kNotFound;
    return false;
  }
  unz_file_info64 info;
  rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) {
    log_info(kZipMask, "ZIP: Can't get info from zip for [%s], error %d.", name, rc);
    error_ = kEntryFailed;
    return false;
  }
  rc = unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) {
    log_info(kZipMask, "ZIP: Can't open [%s] from zip, error %d.", name, rc);
    error_ = kEntryFailed;
    return false;
  }
  // The size in the header is only an upper bound: storage grows with the
  // bytes that really come out, so a damaged or hostile header cannot make
  // the reader allocate what the entry does not hold.
  uint64_t size = info.uncompressed_size;
  int64_t base = out->count;
  uint64_t got = 0;
  bool failed = false;
  // Reads in 64 KiB chunks until the header's size is reached, a read fails, or the entry ends
  // early (n == 0).
  while (got < size) {
    uint8_t chunk[65536];
    uint64_t want = size - got < sizeof chunk ? size - got : sizeof chunk;
    int n = unzReadCurrentFile(zip, chunk, static_cast<unsigned>(want));
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out->append(chunk, n);
    got += static_cast<uint64_t>(n);
  }
  // A failure to close is only logged; the read still counts as successful.
  rc = unzCloseCurrentFile(zip);
  if (rc != UNZ_OK) log_info(kZipMask, "ZIP: Can't close [%s] in zip, error %d.", name, rc);
  if (failed) {
    log_info(kZipMask, "ZIP: Read [%s] from zip is empty.", name);
    error_ = kReadEmpty;
    // base is 0 here because out was cleared, so a failed read hands back an empty vector.
    out->count = base;
    return false;
  }
  // A short entry keeps only the bytes that were there.
  error_ = kOk;
  return true;
}
