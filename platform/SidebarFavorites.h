// The file manager's sidebar favourites: the GTK bookmarks file
// ("$XDG_CONFIG_HOME/gtk-3.0/bookmarks"), one "URI[ label]" per line. Only
// the lines of our folders are added or removed; every other line of the
// file stays as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FavoriteItem {
  std::string line;  // the line as the file holds it, without its "\n"
  std::string uri;   // its first word
};
using FavoriteList = std::vector<FavoriteItem>;

// The lines of a bookmarks file, in order (an empty last line dropped).
FavoriteList ParseFavorites(std::string_view text);
// The file again from the items' lines.
std::string FormatFavorites(const FavoriteList& list);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded (so no space or line break can reach the file).
std::string FileUrlFromPath(const std::string& path);
// The path of a "file://" URI (an empty or "localhost" host only); false for
// any other URI, a bad escape or a NUL, plain or encoded.
bool PathFromFileUrl(std::string_view uri, std::string* path);

// The first item that names the same file as the file URL (compared as
// decoded paths, a trailing "/" ignored); null when none does.
const FavoriteItem* FindFinderFavorite(const FavoriteList& list, const std::string& file_url);

// The bookmarks file's path; "" when no configuration folder is known.
std::string FavoritesFilePath();
// Adds the folder at the end; false when it is there already, the path is
// not absolute, or the file cannot be read or written.
bool AddToFinderFavorites(const std::string& folder);
// Removes the folder's lines; false when it is not there or the file cannot
// be read or written.
bool RemoveFromFinderFavorites(const std::string& folder);
