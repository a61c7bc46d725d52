// Link values and folder directory names (see LinkValue.h).
#include "identity/LinkValue.h"

#include <cstring>

#include "transfer/SyncFileInfo.h"

// Replaces in place, so the length never changes: "a/b%c" becomes "a_b_c" and the call returns
// false.
bool SanitizeLinkValue(qstring* value) {
  bool clean = true;
  for (char& c : *value) {
    if (c == '\0' || strchr("/\\<>;,%", c) != nullptr) {
      c = '_';
      clean = false;
    }
  }
  return clean;
}

qstring FolderDirectoryName(const qstring& name) {
  qstring out = name;
  SanitizeLinkValue(&out);
  // Sanitising never empties a name, so only an empty input or one IsValidFileName rejects gives
  // an empty result.
  if (out.empty() || !IsValidFileName(out.c_str())) return qstring();
  return ShortenFileName(out.c_str());
}
