// The placeholder suffix table and the name tests (see PlaceholderNames.h).
#include "files/PlaceholderNames.h"

#include <cstring>
#include <map>
#include <string>

#include "foundation/paths.h"

namespace {

// Built once, on the first call, from the groups below into one map from lowercase extension to
// its kind's suffix; every later call gets the same const map.
const std::map<std::string, const char*>& extension_table() {
  static const std::map<std::string, const char*> table = [] {
    struct Group {
      const char* suffix;
      std::vector<const char*> extensions;
    };
    const Group groups[] = {
        {".qvsd", {"doc", "docx", "rtf", "txt", "fodt", "pages", "odt"}},
        {".qvsf", {"pdf"}},
        {".qvss", {"xls", "xlsx", "ods", "fods", "numbers"}},
        {".qvsp", {"ppt", "pptx", "odp", "fodp", "keynote"}},
        {".qvsi",
         {"jpg", "jpeg", "png", "gif", "bmp", "tif", "pct", "odg", "fodg", "indd", "pmd", "fm", "qxd", "pub", "pdd",
          "psb", "ai", "svg"}},
        {".qvsa", {"mp3", "m4a", "wav", "aac", "flac"}},
        {".qvsv", {"mov", "mp4", "m4v", "mkv", "avi", "wmv"}},
        {".qvsz", {"zip", "zipx", "7z", "rar", "gz", "tar", "ace"}},
    };
    std::map<std::string, const char*> t;
    for (const Group& g : groups)
      for (const char* e : g.extensions) t[e] = g.suffix;
    return t;
  }();
  return table;
}

// The position of ".qvs" within the last five bytes, or -1.
long stem_position(const char* path) {
  if (!path) return -1;
  size_t n = strlen(path);
  if (n < 5) return -1;
  // strstr runs to the end of the text, so a match must start in the last five bytes: for
  // "a.txt.qvsd" (10 bytes) the search starts at byte 5 and returns 5; texts under five bytes
  // never match.
  const char* found = strstr(path + n - 5, ".qvs");
  return found ? static_cast<long>(found - path) : -1;
}

}  // namespace

qstring GetPlaceholderSuffix(const char* name, bool is_folder) {
  if (is_folder) return qstring(".qvsc");
  const char* extension = get_file_extension(name ? name : "");
  std::string lower = extension ? extension : "";
  // Only ASCII letters are lowered, so "Report.PDF" looks up "pdf" and gets ".qvsf".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = extension_table().find(lower);
  return qstring(it == extension_table().end() ? ".qvs" : it->second);
}

const std::vector<qstring>& GetPlaceholderSuffixes() {
  static const std::vector<qstring> suffixes = {".qvs",  ".qvsc", ".qvsd", ".qvss", ".qvsp", ".qvsf",
                                                ".qvsg", ".qvsi", ".qvsa", ".qvsv", ".qvsz"};
  return suffixes;
}

bool IsPlaceholderPath(const char* path) { return stem_position(path) >= 0; }

qstring RemovePlaceholderSuffix(const char* path) {
  long at = stem_position(path);
  if (at < 0) return qstring(path ? path : "");
  // The length is the stem's position: "a.txt.qvsd" keeps its first 5 bytes, "a.txt".
  return qstring(path, static_cast<size_t>(at));
}
