// Sidebar favourites in the GTK bookmarks file: added once, found and
// removed, with every other line of the file kept; file URLs both ways.
#include "platform/SidebarFavorites.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/TextFile.h"
#include "tests/common/env_guard.h"
#include "tests/common/temp_dir.h"

namespace {

std::string read(const std::string& path) {
  std::string text;
  read_text_file(path, 1 << 20, &text);
  return text;
}

}  // namespace

TEST(SidebarFavorites, FileUrls) {
  const struct {
    const char* path;
    const char* url;
  } rows[] = {
      {"/home/ann/Sync", "file:///home/ann/Sync"},
      {"/home/ann/My Sync", "file:///home/ann/My%20Sync"},
      {"/a\nb", "file:///a%0Ab"},  // no line break can reach the file
      {"/x%y#z", "file:///x%25y%23z"},
      {"/caf\xC3\xA9", "file:///caf%C3%A9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FileUrlFromPath(r.path), r.url);
    std::string back;
    ASSERT_TRUE(PathFromFileUrl(r.url, &back)) << r.url;
    EXPECT_EQ(back, r.path);
  }
  std::string path;
  EXPECT_TRUE(PathFromFileUrl("file://localhost/srv", &path));
  EXPECT_EQ(path, "/srv");
  for (const char* bad :
       {"file://host/srv", "sftp://h/x", "file:///a%2", "file:///a%zz", "file:///a%00b", "file://", "/plain/path"})
    EXPECT_FALSE(PathFromFileUrl(bad, &path)) << bad;
  EXPECT_FALSE(PathFromFileUrl(std::string("file:///a\0b", 11), &path));
}

TEST(SidebarFavorites, AddFindRemoveKeepOtherLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().c_str());
  const std::string file = FavoritesFilePath();
  EXPECT_EQ(file, dir.path() + "/gtk-3.0/bookmarks");

  // No file yet: the first favourite makes it (and its folder).
  EXPECT_TRUE(AddToFinderFavorites("/home/ann/Sync Folders/"));
  EXPECT_EQ(read(file), "file:///home/ann/Sync%20Folders\n");
  EXPECT_FALSE(AddToFinderFavorites("/home/ann/Sync Folders"));  // present: once
  EXPECT_FALSE(AddToFinderFavorites("relative/path"));

  const std::string others =
      "file:///home/ann/Music Musik\n"
      "sftp://server/home/ann\n"
      "\n"
      "file:///home/ann/Sync%20Folders/ Sync\n"
      "# not a bookmark at all\n";
  ASSERT_TRUE(replace_text_file(file, others));
  FavoriteList list = ParseFavorites(read(file));
  EXPECT_EQ(FormatFavorites(list), others);  // the reader keeps lines as they are
  const FavoriteItem* hit = FindFinderFavorite(list, FileUrlFromPath("/home/ann/Sync Folders"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->line, "file:///home/ann/Sync%20Folders/ Sync");
  EXPECT_EQ(FindFinderFavorite(list, FileUrlFromPath("/home/ann/Sync")), nullptr);

  EXPECT_FALSE(AddToFinderFavorites("/home/ann/Sync Folders"));
  EXPECT_TRUE(AddToFinderFavorites("/srv/shared"));
  EXPECT_TRUE(RemoveFromFinderFavorites("/home/ann/Sync Folders"));
  EXPECT_EQ(read(file),
            "file:///home/ann/Music Musik\nsftp://server/home/ann\n\n# not a bookmark at all\n"
            "file:///srv/shared\n");
  EXPECT_FALSE(RemoveFromFinderFavorites("/home/ann/Sync Folders"));

  // A file that cannot be read is not replaced.
  ASSERT_TRUE(replace_text_file(file, std::string(2 << 20, 'x')));
  EXPECT_FALSE(AddToFinderFavorites("/srv/other"));
  EXPECT_EQ(read(file).size(), 0u);  // still larger than the reader's bound
}
