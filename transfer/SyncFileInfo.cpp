// Path snapshots for the file jobs, and the file-name checks.
#include "transfer/SyncFileInfo.h"

#include <errno.h>
#include <string.h>

#include "transfer/StreamAttributes.h"
#include "transfer/osfile.h"

namespace {

// The longest name ShortenFileName returns; 245 plus kCompanionSuffixBytes (7) is 252, which stays
// within kMaxFileNameBytes (255), so a shortened name always passes IsFileNameLengthValid.
const size_t kMaxNameBytes = 245;

// The largest cut of at most `n` bytes of `s` that ends on a character
// boundary (never inside a multi-byte UTF-8 sequence).
size_t utf8_cut(const char* s, size_t length, size_t n) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx). For example, with "ab" followed by the
  // two bytes 0xC3 0xA9 (length 4) and n = 3, s[3] is a continuation byte, so n becomes 2 and the
  // cut keeps "ab".
  if (n >= length) return length;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

}  // namespace

// Zeroed so that the size, time and mode getters answer 0 for a path that was never looked up.
SyncFileInfo::SyncFileInfo() { memset(&status, 0, sizeof status); }

SyncFileInfo::SyncFileInfo(const char* p) : path(p) {
  memset(&status, 0, sizeof status);
  Load();
}

bool SyncFileInfo::Load() { return Load(nullptr); }

bool SyncFileInfo::Load(const struct stat& folder_status) { return Load(&folder_status); }

// Every result is reset first, so a failed look-up leaves nothing from an earlier one behind.
bool SyncFileInfo::Load(const struct stat* folder_status) {
  link_target.clear();
  streams_listed = false;
  memset(&status, 0, sizeof status);
  error = 0;
  struct stat st;
  // lstat describes a symbolic link itself, not its target.
  if (lstat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  // Found, but perhaps under another spelling on a case-insensitive folder.
  if (!(folder_status ? found_path_has_exact_case(path.c_str(), *folder_status)
                      : found_path_has_exact_case(path.c_str()))) {
    // Reported as ENOENT so that Exists and GetEntryType treat a wrongly cased path as missing.
    error = ENOENT;
    return false;
  }
  status = st;
  if (S_ISLNK(st.st_mode)) {
    int e = 0;
    link_target = read_link(path.c_str(), &e);
    if (e) {
      error = e;
      return false;
    }
  }
  return true;
}

bool SyncFileInfo::Exists() const { return error == 0 || (error != ENOENT && error != ENOTDIR); }

bool SyncFileInfo::IsFile() const { return error == 0 && S_ISREG(status.st_mode); }

bool SyncFileInfo::IsFolder() const { return error == 0 && S_ISDIR(status.st_mode); }

bool SyncFileInfo::IsSymlink() const { return error == 0 && S_ISLNK(status.st_mode); }

int SyncFileInfo::GetEntryType() const {
  if (error != 0 || path.empty()) return ENTRY_NONE;
  if (S_ISDIR(status.st_mode)) return ENTRY_FOLDER;
  if (S_ISREG(status.st_mode)) return status.st_size == 0 ? ENTRY_EMPTY_FILE : ENTRY_FILE;
  if (S_ISLNK(status.st_mode)) return ENTRY_SYMLINK;
  return ENTRY_NONE;
}

bool SyncFileInfo::ListStreams() {
  int e = ReadStreams();
  if (e) {
    error = e;
    return false;
  }
  return true;
}

// `streams` and `streams_listed` are cleared before listing, so a failed listing leaves them empty
// and false.
int SyncFileInfo::ReadStreams() {
  streams.clear();
  streams_listed = false;
  std::vector<qstring> names;
  int e = stream_list(path.c_str(), names);
  if (e) return e;
  for (const qstring& n : names) {
    int64_t size = stream_size(path.c_str(), n.c_str());
    // Streams with a size of 0 are skipped, and so are streams whose size cannot be read (-1).
    if (size > 0) streams.push_back(Stream{n, size});
  }
  streams_listed = true;
  return 0;
}

bool IsValidFileName(const char* name) {
  if (!name) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

bool IsFileNameLengthValid(const char* name) {
  // For example, a name of 248 bytes gives 248 + 7 = 255 and passes, while a name of 249 bytes
  // fails.
  return name && strlen(name) + kCompanionSuffixBytes <= kMaxFileNameBytes;
}

qstring FileSystemName(const char* name) { return IsFileNameLengthValid(name) ? qstring(name) : ShortenFileName(name); }

qstring ShortenFileName(const char* name) {
  size_t length = strlen(name);
  // A name of 246 to 248 bytes never gets here through FileSystemName, because
  // IsFileNameLengthValid already accepts it.
  if (length <= kMaxNameBytes) return qstring(name);
  // The extension with its dot; the search stops at a "/".
  size_t ext = 0;
  for (size_t i = length; i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      // The extension counts its dot: for "a.txt", the dot is found at i = 2, so ext = 5 - 1 = 4,
      // which is ".txt".
      ext = length - (i - 1);
      break;
    }
  }
  if (ext > 0 && ext <= kMaxNameBytes) {
    // For example, a 300-byte name ending in ".txt" keeps at most 241 bytes of its 296-byte base,
    // followed by the 4-byte extension, for at most 245 bytes.
    size_t base = utf8_cut(name, length - ext, kMaxNameBytes - ext);
    qstring out(name, base);
    out.append(name + length - ext, ext);
    return out;
  }
  // No extension, or one too long to keep: the name's first bytes.
  return qstring(name, utf8_cut(name, length, kMaxNameBytes));
}
