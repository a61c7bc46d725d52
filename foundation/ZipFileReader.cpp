// Walking the local file headers of a ZIP file and reading single entries.
#include "foundation/ZipFileReader.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/Inflate.h"

namespace {

// The local file header signature of the ZIP format, compared as a little-endian word; every local
// header is a fixed 30 bytes.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kHeaderBytes = 30;
constexpr uint16_t kMaxName = 1024;
constexpr uint32_t kMaxEntryBytes = 0x7FFFFFF;

// Header fields are little-endian whatever the host byte order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// False both at end of file and at any other record, such as the central directory after the last
// entry; the walk treats either one as its end.
bool read_header(FILE* f, uint8_t* h) {
  return fread(h, 1, kHeaderBytes, f) == kHeaderBytes && le32(h) == kLocalHeader;
}

// The file's modification time serves as identity_: read_entry walks again when the time differs.
bool modification_time(FILE* f, int64_t* out) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  *out = st.st_mtime;
  return true;
}

}  // namespace

ZipFileReader* ZipFileReader::create(const char* path, int64_t start_offset) {
  ZipFileReader* r = new ZipFileReader;
  r->path_ = path;
  r->start_offset_ = start_offset;
  return r;
}

void ZipFileReader::destroy(ZipFileReader* reader) { delete reader; }

bool ZipFileReader::read_directory() {
  FILE* f = fopen(path_.c_str(), "rbe");
  if (!f) return false;
  bool ok = walk(f);
  fclose(f);
  return ok;
}

bool ZipFileReader::walk(FILE* f) {
  // A walk that fails leaves no entries, so that no read trusts a directory
  // that was only half understood; the next read walks again.
  if (walk_headers(f)) return true;
  entries_.clear();
  identity_ = -1;
  return false;
}

bool ZipFileReader::walk_headers(FILE* f) {
  // When fstat fails, identity_ stays -1.
  identity_ = -1;
  modification_time(f, &identity_);
  entries_.clear();
  uint8_t h[kHeaderBytes];
  // A file that is too short, or has no header at start_offset_, is a valid archive with no
  // entries.
  if (fseeko(f, start_offset_, SEEK_SET) != 0 || !read_header(f, h)) return true;
  for (;;) {
    // Offsets follow the local header layout: flags at 6, method at 8, the sizes at 18 and 22,
    // name length at 26, extra-field length at 28.
    uint16_t name_length = le16(h + 26);
    if (name_length > kMaxName) return false;
    char name[kMaxName + 1];
    if (fread(name, 1, name_length, f) != name_length) return false;
    name[name_length] = 0;
    if (fseeko(f, le16(h + 28), SEEK_CUR) != 0) return false;
    uint16_t flags = le16(h + 6);
    uint16_t method = le16(h + 8);
    uint32_t compressed = le32(h + 18);
    uint32_t uncompressed = le32(h + 22);
    // Bit 0 marks encryption, and bit 3 marks sizes that only follow the data, which this walk
    // could not skip.
    if ((flags & 1) || (flags & 8)) return false;
    if (method != 0 && method != 8) return false;
    // Sizes with the top bit set are rejected, and a stored entry must be as long packed as
    // unpacked.
    if (static_cast<int32_t>(compressed) < 0 || static_cast<int32_t>(uncompressed) < 0) return false;
    if (method == 0 && compressed != uncompressed) return false;
    Entry e;
    e.name = qstring(name, name_length);
    // The data begins right after the name and the extra field, which is where the file position
    // now is.
    e.data_offset = static_cast<uint32_t>(ftello(f));
    e.compressed_size = compressed;
    e.uncompressed_size = uncompressed;
    e.method = method;
    e.utf8_name = (flags & 0x800) != 0;
    entries_.push_back(e);
    // Skipping the packed bytes lands on the next header. A failed skip or read ends the walk,
    // keeping the entries so far.
    if (fseeko(f, compressed, SEEK_CUR) != 0 || !read_header(f, h)) return true;
  }
}

uint8_t* ZipFileReader::read_entry(const char* name, size_t* length) {
  FILE* f = fopen(path_.c_str(), "rbe");
  if (!f) return nullptr;
  int64_t mtime = 0;
  // The directory is walked again when the time cannot be read or differs from the last walk's
  // time; a failed walk gives null.
  if ((!modification_time(f, &mtime) || mtime != identity_) && !walk(f)) {
    fclose(f);
    return nullptr;
  }
  const Entry* found = nullptr;
  // Names must match exactly and case-sensitively; the first entry with that name wins.
  for (const Entry& e : entries_)
    if (strcmp(e.name.c_str(), name) == 0) {
      found = &e;
      break;
    }
  uint8_t* result = nullptr;
  if (found && found->compressed_size <= kMaxEntryBytes && found->uncompressed_size <= kMaxEntryBytes &&
      fseeko(f, found->data_offset, SEEK_SET) == 0) {
    size_t csize = found->compressed_size;
    // One spare byte holds the trailing NUL that callers are promised.
    uint8_t* packed = static_cast<uint8_t*>(malloc(csize + 1));
    if (fread(packed, 1, csize, f) == csize) {
      if (found->method == 0) {
        packed[csize] = 0;
        *length = csize;
        result = packed;
        // Stored data is handed out as it is; nulling packed makes the free below a no-op.
        packed = nullptr;
      } else {
        // produced goes in as the expected size, and on success it is taken as the length written.
        size_t produced = found->uncompressed_size;
        size_t used = csize;
        uint8_t* out = static_cast<uint8_t*>(malloc(produced + 1));
        if (inflate_raw(out, &produced, packed, &used) == kInflateOk) {
          out[produced] = 0;
          *length = produced;
          result = out;
        } else {
          free(out);
        }
      }
    }
    free(packed);
  }
  fclose(f);
  return result;
}
