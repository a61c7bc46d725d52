// Folders dragged onto a desktop window: only drags of existing folders are
// taken.
#include "gtk/FolderDrop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

// Gives the file URI of an absolute path, or an empty string when GLib cannot make one.
std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // g_filename_to_uri returns null on failure, and building a std::string from null is undefined,
  // hence the check.
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

TEST(FolderDrop, OnlyDragsOfFoldersAreTaken) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string a = dir / "photos", b = dir / "my papers", file = dir / "notes.txt";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  write_file(file, "x");
  // A drag is taken only when every URI names an existing folder; the folders list keeps those met
  // before the first one that is not, so {a, file} keeps a but {file, a} keeps nothing.
  struct Case {
    std::vector<std::string> uris;
    bool taken;
    std::vector<std::string> folders;
  } cases[] = {
      {{uri_of(a), uri_of(b)}, true, {a, b}},
      {{uri_of(b)}, true, {b}},
      {{uri_of(a), uri_of(file)}, false, {a}},
      {{uri_of(file), uri_of(a)}, false, {}},
      {{uri_of(dir / "gone")}, false, {}},
      {{"http://example.com/x"}, false, {}},
      {{"not a uri"}, false, {}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    // Seeded with "stale", which no expected list holds, so each case also shows the call replaces
    // the list, even for an empty drag.
    std::vector<std::string> folders{"stale"};
    EXPECT_EQ(FoldersOfDrag(c.uris, &folders), c.taken) << testing::PrintToString(c.uris);
    EXPECT_EQ(folders, c.folders) << testing::PrintToString(c.uris);
  }
}

}  // namespace
