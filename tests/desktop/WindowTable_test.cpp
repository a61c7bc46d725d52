// The window table reader: the records a valid table gives, and the shapes
// that refuse the whole table.
#include "desktop/WindowTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Hands the reader the string's bytes together with their length.
bool Read(const std::string& text, std::vector<WindowInfo>* out) {
  return ReadWindowTable(text.data(), text.size(), out);
}

}  // namespace

TEST(WindowTable, ReadsRecordsInFileOrder) {
  const std::string text = R"(// the windows of the interface
[
  /* the main window */
  {"id": "main", "html": "index.html", "width": 900, "height": 600.9, "min-width": 700,
   "topmost": false, "resizeable": true},
  {"id": "error", "html": "error.html", "width": 400, "height": 300, "min-height": -1,
   "resizeable": false, "topmost": true, "parameter": "p", "width": 410},
  {"id": "tiny"}
])";
  std::vector<WindowInfo> table;
  ASSERT_TRUE(Read(text, &table));
  ASSERT_EQ(table.size(), 3u);
  const WindowInfo& main = table[0];
  EXPECT_EQ(main.id, "main");
  EXPECT_EQ(main.html, "index.html");
  EXPECT_EQ(main.height, 600) << "a fraction is cut off";
  EXPECT_EQ(main.min_width, 700);
  EXPECT_EQ(main.min_height, 600) << "no min-height: the height";
  EXPECT_EQ(main.x, -1);
  EXPECT_EQ(main.y, -1);
  const WindowInfo& error = table[1];
  // The later "width": 410 wins, and the absent min-width then takes it as well.
  EXPECT_EQ(error.width, 410) << "a key given twice keeps the later value";
  EXPECT_EQ(error.min_width, 410);
  EXPECT_EQ(error.min_height, 300) << "an explicit -1 also becomes the height";
  EXPECT_TRUE(error.topmost);
  EXPECT_FALSE(error.resizeable);
  EXPECT_EQ(error.parameter, "p");
  const WindowInfo& tiny = table[2];
  EXPECT_EQ(tiny.width, 0);
  EXPECT_EQ(tiny.min_width, 0);
  EXPECT_TRUE(tiny.resizeable);

  // The same vector is reused, and an empty array leaves it empty, so the earlier three records do
  // not stay.
  ASSERT_TRUE(Read("[]", &table));
  EXPECT_TRUE(table.empty());
  // 1e12 is clamped to INT32_MAX and -5e12 to INT32_MIN instead of wrapping.
  ASSERT_TRUE(Read(R"([{"width": 1e12, "height": -5e12}])", &table));
  EXPECT_EQ(table[0].width, INT32_MAX) << "numbers stay inside int32";
  EXPECT_EQ(table[0].height, INT32_MIN);
}

// Any one bad part refuses the whole table, even when earlier records are valid, as in the first
// row. A key "x" is refused because the tests treat it as outside the nine accepted keys.
TEST(WindowTable, RefusesAnythingElseWhole) {
  struct Row {
    const char* what;
    const char* text;
  };
  const Row rows[] = {
      {"a key outside the nine", R"([{"id": "a"}, {"id": "b", "x": 3}])"},
      {"a width given as a string", R"([{"width": "300"}])"},
      {"a string key given a number", R"([{"id": 3}])"},
      {"a boolean key given a number", R"([{"topmost": 1}])"},
      {"a null value", R"([{"id": "a", "html": null}])"},
      {"a value directly in the array", R"(["main"])"},
      {"null in the array", R"([null])"},
      {"a nested object", R"([{"id": {"a": 1}}])"},
      {"a nested array", R"([{"id": "a", "html": ["x"]}])"},
      {"an array inside the array", R"([[{"id": "a"}]])"},
      {"an object at the top", R"({"id": "main"})"},
      {"an array that never closes", R"([{"id": "main"})"},
      {"a record that never closes", R"([{"id": "main")"},
      {"text after the table", R"([] [])"},
      {"not JSON", "main"},
      {"nothing", ""},
      {"a broken comment", "/* [ ]"},
  };
  for (const Row& row : rows) {
    // The vector starts with one record, so a refusal can be seen leaving it untouched, with no
    // partial records added or cleared.
    std::vector<WindowInfo> table(1);
    EXPECT_FALSE(Read(row.text, &table)) << row.what;
    EXPECT_EQ(table.size(), 1u) << row.what << ": the output stays as it was";
  }
}
