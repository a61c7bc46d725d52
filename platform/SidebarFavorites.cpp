// The GTK bookmarks file as the sidebar favourites (see SidebarFavorites.h).
#include "platform/SidebarFavorites.h"

#include <cerrno>

#include "platform/TextFile.h"

namespace {

// The read limit for the bookmarks file.
constexpr size_t kFavoritesLimit = 1024 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The list in the file; false when it exists but cannot be read.
bool load(const std::string& path, FavoriteList* list) {
  std::string text;
  // A missing file counts as an empty list, so adding works before any bookmark exists; any other
  // read failure stops both adding and removing.
  if (!read_text_file(path, kFavoritesLimit, &text) && errno != ENOENT) return false;
  *list = ParseFavorites(text);
  return true;
}

}  // namespace

FavoriteList ParseFavorites(std::string_view text) {
  FavoriteList list;
  while (!text.empty()) {
    // Every line, blank ones included, becomes an item keeping its full text; a final newline adds
    // no empty item because the loop ends on empty text.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    FavoriteItem item;
    item.line = std::string(line);
    size_t space = line.find(' ');
    // The uri is the text before the first space, without a trailing '\r'; a label after the space
    // survives only in line.
    item.uri = std::string(line.substr(0, space));
    if (!item.uri.empty() && item.uri.back() == '\r') item.uri.pop_back();
    list.push_back(std::move(item));
  }
  return list;
}

std::string FormatFavorites(const FavoriteList& list) {
  std::string text;
  // Writes each item's original line back, so labels and lines that are not file URLs survive a
  // rewrite.
  for (const FavoriteItem& item : list) text += item.line + "\n";
  return text;
}

std::string FileUrlFromPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

bool PathFromFileUrl(std::string_view uri, std::string* path) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return false;
  uri.remove_prefix(kScheme.size());
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return false;
  uri.remove_prefix(slash);
  path->clear();
  for (size_t i = 0; i < uri.size(); i++) {
    char c = uri[i];
    if (c == '\0') return false;
    if (c == '%') {
      // Rejects a '%' without two following characters, non-hex digits and %00, so the path never
      // holds a NUL.
      if (i + 2 >= uri.size()) return false;
      int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      c = static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    path->push_back(c);
  }
  return true;
}

const FavoriteItem* FindFinderFavorite(const FavoriteList& list, const std::string& file_url) {
  std::string want;
  if (!PathFromFileUrl(file_url, &want)) return nullptr;
  want = without_trailing_slash(want);
  for (const FavoriteItem& item : list) {
    std::string path;
    if (PathFromFileUrl(item.uri, &path) && without_trailing_slash(path) == want) return &item;
  }
  return nullptr;
}

std::string FavoritesFilePath() {
  std::string config = user_config_dir();
  return config.empty() ? std::string() : config + "/gtk-3.0/bookmarks";
}

bool AddToFinderFavorites(const std::string& folder) {
  std::string file = FavoritesFilePath();
  if (file.empty() || folder.empty() || folder[0] != '/') return false;
  FavoriteList list;
  if (!load(file, &list)) return false;
  std::string url = FileUrlFromPath(without_trailing_slash(folder));
  // A folder already present answers false and writes nothing.
  if (FindFinderFavorite(list, url)) return false;
  list.push_back({url, url});
  return replace_text_file(file, FormatFavorites(list));
}

bool RemoveFromFinderFavorites(const std::string& folder) {
  std::string file = FavoritesFilePath();
  if (file.empty()) return false;
  FavoriteList list;
  if (!load(file, &list)) return false;
  std::string url = FileUrlFromPath(without_trailing_slash(folder));
  bool removed = false;
  // The search restarts after each erase, because erasing invalidates the pointer; every duplicate
  // goes, and hit minus data() gives its index.
  for (const FavoriteItem* hit; (hit = FindFinderFavorite(list, url)) != nullptr;) {
    list.erase(list.begin() + (hit - list.data()));
    removed = true;
  }
  // Nothing matched: false, and the file is left as it was.
  return removed && replace_text_file(file, FormatFavorites(list));
}
