// Path texts: normalisation, joining, inside-tests, names and extensions, and
// URL request paths. Only normalize_path and get_full_path look at the system
// (the working directory and the real path); the rest is text work.
#include "foundation/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/PathVector.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"

// A relative path is taken against the working directory, then components are resolved as text
// without looking at the disk: "/a/b/../c/." becomes "/a/c/", and ".." at the root stays at the
// root.
char* normalize_path(const char* path) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  std::string full;
  if (path[0] != '/') {
    // getcwd with a null buffer and size 0 returns a heap copy, which is freed right after; if it
    // fails, the result is null.
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    full = cwd;
    free(cwd);
    full += '/';
  }
  full += path;

  std::vector<std::string_view> kept;
  std::string_view rest(full);
  std::string_view last;
  // last ends as the final non-empty part: for "a/", the loop stops with rest empty before it sees
  // an empty part, which is why the trailing test also checks full.back().
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    last = part;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // A text ending in "/", "/." or "/.." names a directory: the result keeps
  // the trailing "/".
  bool trailing = full.back() == '/' || last == "." || last == "..";

  std::string out;
  for (std::string_view part : kept) {
    out += '/';
    out += part;
  }
  // A path made only of "/", "." or ".." parts keeps nothing and yields "/".
  if (out.empty() || trailing) out += '/';
  return string_dup(out.c_str());
}

char* get_full_path(const char* path) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  // realpath also resolves links but needs the path to exist; for a missing path, the text-only
  // normalize_path result is used instead.
  char* real = realpath(path, nullptr);
  if (!real) real = normalize_path(path);
  if (real && real[0] != '/') assert_failed(__FILE__, __LINE__);
  return real;
}

bool is_absolute_path(const char* path) { return path && path[0] == '/'; }

qstring path_join_ex(const qstring& directory, const qstring& name, bool absolute_wins) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  qstring out;
  // An absolute name replaces the directory only when absolute_wins is set: "a" and "/b" give
  // "/b", otherwise "a//b".
  if (!(absolute_wins && name[0] == '/')) {
    out = directory;
    if (out.back() != '/') out += '/';
  }
  out += name;
  return out;
}

qstring path_join(const qstring& directory, const qstring& name) { return path_join_ex(directory, name, true); }

bool is_subpath(const char* directory, const char* path) {
  if (!directory || !path) return false;
  size_t n = strlen(directory);
  // This is a plain text prefix followed by '/': "/a" contains "/a/b" but not "/ab" or "/a"
  // itself.
  return strncmp(directory, path, n) == 0 && path[n] == '/';
}

bool path_is_inside(const qstring& a, const qstring& b) {
  return CanonicalPathVector(a).is_strict_prefix_of(CanonicalPathVector(b));
}

bool path_is_inside_ex(const qstring& a, const qstring& b) {
  CanonicalPathVector ca(a), cb(b);
  return ca.is_strict_prefix_of(cb) || ca.equals(cb);
}

const char* get_file_name(const char* path) {
  if (!path) return nullptr;
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

const char* get_file_extension(const char* path) {
  // Only the last dot of the file name counts: "x.tar.gz" gives "gz", ".profile" gives "profile",
  // and a dot in a directory name is ignored.
  const char* name = get_file_name(path);
  const char* dot = name ? strrchr(name, '.') : nullptr;
  return dot ? dot + 1 : nullptr;
}

char* strip_extension(const char* path) {
  if (!path) return nullptr;
  const char* ext = get_file_extension(path);
  // Copies up to the dot, so "dir/b.c" becomes "dir/b"; without an extension, the whole path is
  // copied.
  return ext ? string_dup_len(path, static_cast<size_t>(ext - 1 - path)) : string_dup(path);
}

const char* path_next_component(const char** cursor) {
  if (!cursor || !*cursor || !**cursor) return nullptr;
  const char* p = *cursor;
  // Runs of slashes are skipped, and a trailing slash ends the walk: "a//b/" yields "a" then "b",
  // while a leading "/" yields an empty first component.
  const char* slash = strchr(p, '/');
  char* text;
  if (!slash) {
    text = string_dup(p);
    *cursor = nullptr;
  } else {
    text = string_dup_len(p, static_cast<size_t>(slash - p));
    while (*slash == '/') slash++;
    *cursor = *slash ? slash : nullptr;
  }
  return tls_keep_string(text);
}

bool url_path_normalize(const char* path, qstring& out) {
  out.clear();
  if (!path) return false;
  std::string decoded(path);
  // Decoding comes first, so "%2F" splits components and "%2e%2e" is rejected as ".." below;
  // url_decode also turns "+" into a blank.
  decoded.resize(static_cast<size_t>(url_decode(decoded.data())));
  // "%00" would cut the text short where a C string ends: a request for
  // "a%00.html" must not turn into a request for "a".
  if (decoded.find('\0') != std::string::npos) return false;

  size_t first = decoded.find('/');
  // Everything before the first '/' is ignored; with no '/' at all, the result is empty and still
  // accepted.
  if (first == std::string::npos) return true;
  qstring result;
  std::string_view rest = std::string_view(decoded).substr(first + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    // result never gets a leading '/': "/a/./b//c" gives "a/b/c".
    result = path_join(result, qstring(part.data(), part.size()));
  }
  out = result;
  return true;
}

char* prepend_char(char character, const char* text) {
  size_t n = text ? strlen(text) : 0;
  char* out = static_cast<char*>(malloc(n + 2));
  // Allocation failure ends the process rather than returning null; a null text gives a
  // one-character string.
  if (!out) abort();
  out[0] = character;
  if (n) memcpy(out + 1, text, n);
  out[n + 1] = 0;
  return out;
}

char* make_unique_file_name(const char* base, const char* extension) {
  if (!base || !extension) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  // Candidates are "base.N.extension", with N starting one past the current time in seconds and
  // counting up one per try: "log.1001.txt" for time 1000.
  uint32_t n = static_cast<uint32_t>(time(nullptr)) + 1;
  for (int tries = 0; tries < 1000000; tries++, n++) {
    char* name = format_alloc("%s.%u.%s", base, n, extension);
    // Any existing entry counts as taken: a directory or a link of that name
    // would make the caller's create fail or write elsewhere.
    struct stat st;
    // The first name lstat fails on is returned to the caller; every other candidate is freed
    // before the next try.
    if (lstat(name, &st) != 0) return name;
    free(name);
  }
  log_error("make_unique_file_name: no free name for %s", base);
  return nullptr;
}
