// Links and files opened through xdg-open (see DesktopOpen.h).
#include "platform/DesktopOpen.h"

#include <sys/stat.h>

#include <cctype>

#include "platform/CommandRunner.h"
#include "platform/PlatformAssert.h"

namespace {

bool starts_with_ci(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; i++) {
    if (i >= text.size() || tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// An absolute path of an existing object; the kind in *dir.
bool existing(const std::string& path, bool* dir) {
  struct stat st;
  // Relative paths are rejected. stat follows symbolic links, so a link to a folder counts as a
  // folder.
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0) return false;
  *dir = S_ISDIR(st.st_mode);
  return true;
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
  // Any byte up to 0x20 (controls and space) or 0x7F rejects the link; bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://") || starts_with_ci(url, "mailto:");
}

bool OpenUrl(const std::string& url) {
  if (!IsOpenableUrl(url)) return false;
  // The link goes as its own argument, so a leading "-" or any shell character is never
  // interpreted.
  return RunCommand({"xdg-open", url});
}

bool OpenFileWithDefaultApp(const std::string& path) {
  bool dir = false;
  if (!existing(path, &dir) || dir) return false;
  return RunCommand({"xdg-open", path});
}

bool RevealInFileBrowser(const std::string& path) {
  bool dir = false;
  if (!existing(path, &dir)) return false;
  if (dir) return RunCommand({"xdg-open", path});
  // Example: "/etc/hosts" opens "/etc". For "/vmlinuz" the slash is at index 0, which gives "/"
  // rather than an empty path.
  size_t slash = path.find_last_of('/');
  return RunCommand({"xdg-open", slash == 0 ? std::string("/") : path.substr(0, slash)});
}

bool OpenDateTimePreferences(int page) {
  // The page id is only checked; nothing is ever opened.
  platform_assert(page == 0 || page == 1);
  return false;
}
