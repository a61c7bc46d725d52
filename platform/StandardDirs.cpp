// Standard folders from the environment and the XDG user folders file.
#include "platform/StandardDirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/Localize.h"
#include "platform/PlatformAssert.h"
#include "platform/TextFile.h"

namespace {

// A larger user folders file makes the read fail, and every lookup through user_dir then answers
// "".
constexpr size_t kUserDirsLimit = 64 * 1024;

// Spaces and tabs are taken off both ends, but '\r' only off the end, so CRLF lines parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The quoted value with its escapes taken off; false when it is not one
// quoted text.
bool unquote(std::string_view v, std::string* out) {
  // The value needs at least its two quotes. For example, "\"$HOME/Music\"" gives $HOME/Music.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  v = v.substr(1, v.size() - 2);
  out->clear();
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    // An unescaped quote inside the value rejects it. A backslash takes the next byte literally,
    // and a lone trailing backslash or a NUL rejects the value.
    if (c == '"') return false;
    if (c == '\\') {
      if (++i == v.size()) return false;
      c = v[i];
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

// A single "/" is kept, so the root is never emptied. For example, "/home/u//" becomes "/home/u".
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The file is read and parsed again on every call, with no caching.
std::string user_dir(const char* name) {
  std::string home = GetHomeDirectory();
  std::string file;
  if (!read_text_file(UserDirsFilePath(), kUserDirsLimit, &file)) return std::string();
  auto dirs = ParseUserDirs(file, home);
  auto it = dirs.find(name);
  return it == dirs.end() ? std::string() : it->second;
}

}  // namespace

std::string GetHomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The fixed 16384-byte buffer is used without retrying, so a larger account entry gives "".
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return std::string();
}

std::string GetTempDirectory() {
  const char* tmp = getenv("TMPDIR");
  // An empty or relative TMPDIR is ignored.
  std::string dir = (tmp && *tmp == '/') ? tmp : "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string UserDirsFilePath() {
  std::string config = user_config_dir();
  return config.empty() ? std::string() : config + "/user-dirs.dirs";
}

std::map<std::string, std::string> ParseUserDirs(std::string_view text, const std::string& home) {
  std::map<std::string, std::string> dirs;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without "\n" is still parsed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, eq));
    std::string value;
    if (name.empty() || !unquote(trim(line.substr(eq + 1)), &value)) continue;
    std::string path;
    // With home "/home/u", "$HOME/Docs" gives "/home/u/Docs". "$HOMEX" is rejected because the
    // rest does not start with '/'. "$HOME/" reduces to the home folder itself and is skipped.
    if (value.compare(0, 5, "$HOME") == 0) {
      std::string rest = value.substr(5);
      if (home.empty() || (!rest.empty() && rest[0] != '/')) continue;
      path = strip_trailing_slashes(home + rest);
      if (path == strip_trailing_slashes(home)) continue;  // a disabled folder
    } else if (!value.empty() && value[0] == '/') {
      path = strip_trailing_slashes(value);
      // An absolute value naming the home folder counts as a disabled folder too.
      if (!home.empty() && path == strip_trailing_slashes(home)) continue;
    } else {
      continue;
    }
    // Assigning into the map lets a later entry replace an earlier one.
    dirs[std::string(name)] = path;
  }
  return dirs;
}

std::string GetStandardDirectory(int index) {
  static const char* const kNames[] = {nullptr,          "XDG_DOCUMENTS_DIR", "XDG_VIDEOS_DIR",
                                       "XDG_MUSIC_DIR",  "XDG_DOWNLOAD_DIR",  "XDG_PICTURES_DIR",
                                       "XDG_DESKTOP_DIR"};
  // The unsigned cast folds negative indices into one range check: -1 becomes huge and fails.
  if (static_cast<unsigned>(index) > 6) return std::string();
  // Index 0 does not come from the user folders file. It is "/home" only when that exists and is a
  // directory.
  if (index == 0) {
    struct stat st;
    return stat("/home", &st) == 0 && S_ISDIR(st.st_mode) ? "/home" : std::string();
  }
  return user_dir(kNames[index]);
}

std::string GetDownloadsDirectory() {
  std::string dir = user_dir("XDG_DOWNLOAD_DIR");
  if (!dir.empty()) return dir;
  platform_assert(!"the user folders name no downloads folder");
  std::string home = strip_trailing_slashes(GetHomeDirectory());
  // "/" stays as it is and anything else gets one "/", so a root home gives "/" plus the
  // translated name. An empty home also ends up directly under "/".
  if (home != "/") home += '/';
  return home + LocalizeString("Downloads");
}
