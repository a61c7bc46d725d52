// The GTK bookmarks file is shared with every file manager: the reader must
// take any bytes and write back exactly the lines it read, so adding or
// removing our folder never changes another program's lines; a folder's
// file URL reads back as its path.
// The input is the file's text.
// fuzz-max-len: 8192
// fuzz-runs: 40000
#include <cstdint>
#include <string>

#include "platform/SidebarFavorites.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FavoriteList list = ParseFavorites(text);
  std::string again = FormatFavorites(list);
  // Only a missing final line break is added.
  CHECK(again == text || again == text + "\n");
  CHECK(FormatFavorites(ParseFavorites(again)) == again);
  for (const FavoriteItem& item : list) {
    CHECK(item.line.find('\n') == std::string::npos);
    std::string path;
    if (PathFromFileUrl(item.uri, &path)) {
      CHECK(!path.empty() && path[0] == '/');
      CHECK(path.find('\0') == std::string::npos);
      CHECK(FindFinderFavorite(list, FileUrlFromPath(path)) != nullptr);
    }
  }
  // Any text used as a path becomes one line of one word.
  std::string url = FileUrlFromPath("/" + text);
  CHECK(url.find_first_of(" \n\r\t") == std::string::npos);
  std::string back;
  CHECK(PathFromFileUrl(url, &back) == (text.find('\0') == std::string::npos));
  if (text.find('\0') == std::string::npos) CHECK(back == "/" + text);
  return 0;
}
