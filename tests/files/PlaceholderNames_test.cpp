// Placeholder file names: the suffix chosen by extension, the name test and
// the removal of the suffix.
#include "files/PlaceholderNames.h"

#include <gtest/gtest.h>

#include <string>

// Only the text after the last dot counts, without ASCII case: "archive.tar.gz" is chosen by "gz".
// A folder gets ".qvsc" whatever its name; no extension, a final dot or an unknown one gives
// ".qvs".
TEST(PlaceholderNames, SuffixByLastExtensionWithoutAsciiCase) {
  struct Case {
    const char* name;
    bool folder;
    const char* suffix;
  } cases[] = {
      {"Report.PDF", false, ".qvsf"},   {"archive.tar.gz", false, ".qvsz"}, {"README", false, ".qvs"},
      {"ends.", false, ".qvs"},         {"dir/notes.txt", false, ".qvsd"},  {"photos.jpg", true, ".qvsc"},
      {"movie.MKV", false, ".qvsv"},    {"tune.flac", false, ".qvsa"},      {"plan.numbers", false, ".qvss"},
      {"talk.keynote", false, ".qvsp"}, {"x.svg", false, ".qvsi"},          {"x.unknown", false, ".qvs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(GetPlaceholderSuffix(c.name, c.folder).c_str()), c.suffix) << c.name;
  // The suffix list has a fixed order, so one entry is checked by its index.
  ASSERT_EQ(GetPlaceholderSuffixes().size(), 11u);
  EXPECT_EQ(std::string(GetPlaceholderSuffixes()[6].c_str()), ".qvsg");
}

// Unlike the suffix choice, this test is case-sensitive. ".qvs" must begin in the last five bytes:
// in "notes.qvsdd" it begins six from the end.
TEST(PlaceholderNames, TheStemCountsOnlyWithinTheLastFiveBytes) {
  struct Case {
    const char* path;
    bool placeholder;
    const char* without;
  } cases[] = {
      {"notes.txt.qvsd", true, "notes.txt"},
      {"notes.txt.qvs", true, "notes.txt"},
      {"notes.txt.QVSD", false, "notes.txt.QVSD"},
      {"notes.qvsdd", false, "notes.qvsdd"},
      {".qvs", false, ".qvs"},
      {"a.qvs", true, "a"},
      {"x.qvs1", true, "x"},
      {"d/y.qvsg", true, "d/y"},
  };
  // A bare ".qvs" with nothing before it is no placeholder, and a path that fails the test comes
  // back unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlaceholderPath(c.path), c.placeholder) << c.path;
    EXPECT_EQ(std::string(RemovePlaceholderSuffix(c.path).c_str()), c.without) << c.path;
  }
}
