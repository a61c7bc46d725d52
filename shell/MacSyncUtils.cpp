// Placeholder files by name (see MacSyncUtils.h).
#include "shell/MacSyncUtils.h"

std::string PathExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A name that only begins with a dot (".profile") has no extension.
  if (dot == std::string::npos || dot <= name) return "";
  return path.substr(dot + 1);
}

bool IsPlaceholderFile(const std::string& path) { return PathExtension(path).compare(0, 3, "qvs") == 0; }
