// Pattern lists: how single names, anchored and folder patterns match; the
// list file (default texts, comments, line ends, byte-order mark), refreshing
// when it changes, the built-in ignore patterns, delays from JSON, and
// adding and removing patterns.
#include "files/PatternList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "files/CustomDelaysList.h"
#include "files/StreamWhiteList.h"
#include "files/SyncIgnoreList.h"
#include "foundation/Clock.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";
constexpr uint64_t kBuiltinCount = 9;

// Sets the file's modification time so that a rewrite within one second is
// still seen as a change.
void set_mtime(const std::string& path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

class PatternListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir(sync_dir().c_str(), 0755), 0);
  }
  qstring root() const { return qstring(dir.path()); }
  std::string sync_dir() const { return dir / ".sync"; }
  std::string ignore_file() const { return dir / ".sync/IgnoreList"; }
  // Writes the ignore file with the patterns and a time of its own.
  void WriteIgnore(const std::string& text, time_t mtime = 1700000000) {
    write_file(ignore_file(), text);
    set_mtime(ignore_file(), mtime);
  }

  TempDir dir;
};

struct MatchCase {
  const char* path;
  bool match;
};

void ExpectMatches(PatternList& list, const char* pattern, std::initializer_list<MatchCase> cases) {
  for (const MatchCase& c : cases) EXPECT_EQ(list.Matches(c.path), c.match) << pattern << " vs " << c.path;
}

TEST_F(PatternListTest, SingleNamesMatchAnyComponentAnchoredPatternsOnlyFromTheRoot) {
  struct Group {
    const char* pattern;
    std::initializer_list<MatchCase> cases;
  };
  const Group groups[] = {
      {"build",
       {{"build", true},
        {"a/build", true},
        {"a/build/x.o", true},
        {"/a/build", true},
        {"abuild", false},
        {"a/builds", false},
        {"Build", false}}},
      {"*.tmp",
       {{"x.tmp", true}, {"d/x.tmp", true}, {"x.tmp/y", true}, {".tmp", true}, {"x.tmpl", false}, {"xtmp", false}}},
      {"*.t?p", {{"a.tmp", true}, {"a.tap", true}, {"a.tp", false}}},
      {"log*", {{"logs", true}, {"a/log", true}, {"blog", false}}},
      {"~*", {{"~lock", true}, {"a~", false}}},
      {"a?c", {{"x/abc/y", true}, {"ac", false}}},
      {"/docs", {{"docs", true}, {"docs/a", true}, {"x/docs", false}, {"docsx", false}}},
      {"docs/old",
       {{"docs/old", true}, {"docs/old/z", true}, {"/docs/old", true}, {"x/docs/old", false}, {"docs", false}}},
      {"/d*/o?d/", {{"data/old/f", true}, {"d/oxd", true}, {"d/old2", false}}},
      {"#x", {{"#x", true}}},
      {"!keep", {{"!keep", true}, {"keep", false}}},
  };
  for (const Group& g : groups) {
    SyncIgnoreList list(root(), false);
    list.AddPattern(g.pattern);
    ExpectMatches(list, g.pattern, g.cases);
  }
}

TEST_F(PatternListTest, FolderPatternsMatchOnlyWhatIsAFolderOnDisk) {
  ASSERT_EQ(mkdir((dir / "cache").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/cache").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
  write_file(dir / "c/cache", "file, not folder");

  SyncIgnoreList list(root(), false);
  list.AddPattern("cache/");
  ExpectMatches(
      list, "cache/",
      {{"cache", true}, {"a/cache/f", true}, {"c/cache", false}, {"missing/cache", false}, {"cachex", false}});
  // The folder test is made on the first matching component only.
  ExpectMatches(list, "cache/", {{"c/cache/cache", false}});

  // A trailing "/" changes nothing for an anchored pattern.
  SyncIgnoreList anchored(root(), false);
  anchored.AddPattern("/c/cache/");
  ExpectMatches(anchored, "/c/cache/", {{"c/cache", true}});
}

TEST_F(PatternListTest, BuiltinPatternsAndTheirPositions) {
  WriteIgnore("first\n*.log\n");
  SyncIgnoreList list(root(), true);
  struct Case {
    const char* path;
    uint64_t position;
  };
  const Case cases[] = {
      {".sync/ID", 0},    {"a/.SyncID", 1}, {".SyncIgnore", 2},  {".SyncArchive/x", 3},
      {"f.txt.!sync", 4}, {"f.SyncOld", 5}, {"x/f.SyncTemp", 6}, {"f.SyncPart", 7},
      {"d/Icon\r", 8},    {"first", 9},     {"a/b.log", 10},
  };
  for (const Case& c : cases) {
    uint64_t position = 99;
    EXPECT_TRUE(list.Match(c.path, &position)) << c.path;
    EXPECT_EQ(position, c.position) << c.path;
  }
  EXPECT_FALSE(list.Matches("Icon"));
  EXPECT_FALSE(list.Matches("notes.txt"));
}

TEST_F(PatternListTest, DefaultFilesAreWrittenByteForByte) {
  const char* const ignore_lines[] = {
      "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and "
      "rules ",
      "# for ignoring during the synchronization job. It supports \"?\" and \"*\" wildcard "
      "symbols.",
      "#",
      "#",
      "# OS generated files #",
      ".DS_Store",
      ".Spotlight-V100",
      ".Trashes",
      "ehthumbs.db",
      "desktop.ini",
      "Thumbs.db",
      "# Temporary files #",
      "~*",
      "*~",
      ".~lock.*",
      "*.part",
      "*.crdownload",
      "@eaDir",
      "@SynoResource",
      ".@__thumb",
      "._*"};
  const char* const stream_lines[] = {
      "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,",
      "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.",
      "#",
      "#",
      "com.apple.metadata:_kMDItemUserTags",
      "com.apple.ResourceFork",
      "com.apple.metadata:kMDItemFinderComment"};
  auto joined = [](auto& lines) {
    std::string out = kBom;
    for (const char* line : lines) out += std::string(line) + "\n";
    out.pop_back();
    return out;
  };

  SyncIgnoreList ignore(root(), true);
  EXPECT_EQ(read_file(ignore_file()), joined(ignore_lines));
  StreamWhiteList streams;
  streams.Init(root(), true);
  EXPECT_EQ(read_file(dir / ".sync/StreamsList"), joined(stream_lines));
  CustomDelaysList delays(root());
  EXPECT_EQ(read_file(dir / "FileDelayConfig"), kBom + "{  }");

  // The default ignore list, read back: 9 built-ins and 15 patterns; the
  // comment lines are not patterns, and matching is case-sensitive.
  EXPECT_EQ(ignore.GetEntries().size(), kBuiltinCount + 15);
  uint64_t position = 0;
  EXPECT_TRUE(ignore.Match("photos/.DS_Store", &position));
  EXPECT_EQ(position, kBuiltinCount);
  EXPECT_FALSE(ignore.Matches("photos/.ds_store"));
  EXPECT_TRUE(ignore.Matches("a/._resource"));
  EXPECT_TRUE(ignore.Matches("report.docx~"));
  EXPECT_FALSE(ignore.Matches("# Temporary files #"));
  EXPECT_TRUE(streams.Matches("com.apple.ResourceFork"));
  EXPECT_FALSE(streams.Matches("com.apple.FinderInfo"));

  // With reading from file off nothing is written.
  TempDir other;
  ASSERT_EQ(mkdir((other / ".sync").c_str(), 0755), 0);
  SyncIgnoreList quiet(qstring(other.path()), false);
  EXPECT_FALSE(file_exists(other / ".sync/IgnoreList"));
  EXPECT_EQ(quiet.GetEntries().size(), kBuiltinCount);
}

TEST_F(PatternListTest, FileTextLinesCommentsAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> patterns;  // after the built-ins
  };
  const Case cases[] = {
      {"LF", "a\nb/\n\n#c\n", {"a", "b"}},
      {"CR LF", "a\r\nb/\r\n\r\n#c\r\n", {"a", "b"}},
      {"CR only, no final end", "a\rb/", {"a", "b"}},
      // A line of blanks is an entry too, one without components that matches nothing.
      {"blanks then # is a pattern", "  # note\n#comment\n \t\n", {"# note", ""}},
      {"NUL ends the text", std::string("a\nb\0c\nd", 7), {"a", "b"}},
      {"byte-order mark only", kBom, {}},
      {"byte-order mark then patterns", kBom + "x\n", {"x"}},
      {"backslash is literal", "a\\b\n", {"a\\b"}},
  };
  time_t mtime = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIgnore(c.text, mtime++);
    SyncIgnoreList list(root(), true);
    auto entries = list.GetEntries();
    ASSERT_EQ(entries.size(), kBuiltinCount + c.patterns.size());
    for (size_t i = 0; i < c.patterns.size(); i++) EXPECT_EQ(entries[kBuiltinCount + i].join(), c.patterns[i]);
  }
  // A trailing "/" marks the entry folder-only; the shape flags follow the text.
  auto entries = [&] {
    WriteIgnore("b/\n*.log\nlog*\nplain\n/abs\n*.t*p\n", mtime++);
    return SyncIgnoreList(root(), true).GetEntries();
  }();
  ASSERT_EQ(entries.size(), kBuiltinCount + 6);
  const PatternListEntry* e = &entries[kBuiltinCount];
  EXPECT_TRUE(e[0].folder_only && e[0].plain_name && e[0].single_name);
  EXPECT_TRUE(e[1].extension_form && !e[1].prefix_form);
  EXPECT_TRUE(e[2].prefix_form && !e[2].extension_form);
  EXPECT_TRUE(e[3].plain_name);
  EXPECT_FALSE(e[4].single_name);
  EXPECT_FALSE(e[5].extension_form || e[5].prefix_form || e[5].plain_name);
}

TEST_F(PatternListTest, BuiltinsHoldWhenTheListFileCannotBeWritten) {
  // No ".sync" folder: the default file cannot be written, so there is
  // nothing to read; the system's own names must still be ignored.
  TempDir bare;
  SyncIgnoreList list(qstring(bare.path()), true);
  EXPECT_FALSE(file_exists(bare / ".sync/IgnoreList"));
  EXPECT_TRUE(list.Matches(".sync/ID"));
  EXPECT_TRUE(list.Matches(".sync/Archive/a.txt"));
  EXPECT_TRUE(list.Matches("a/f.SyncPart"));
  EXPECT_FALSE(list.Matches("a/f.txt"));

  // The same for a list made inert first and set up later.
  SyncIgnoreList later;
  later.Init(qstring(bare.path()), true);
  EXPECT_TRUE(later.Matches(".sync"));
}

TEST_F(PatternListTest, RefreshAtMostEveryFiveSecondsUnlessForced) {
  struct Reloads : PatternListCallback {
    void ReloadPatternList(PatternList*) override { count++; }
    int count = 0;
  } reloads;
  FakeClock clock;
  WriteIgnore("one\n", 1700000000);
  SyncIgnoreList list(root(), true);
  list.SetCallback(&reloads);
  EXPECT_TRUE(list.Matches("one"));

  list.AddPattern("*.qvs");
  EXPECT_TRUE(list.Matches("a.txt.qvs"));
  WriteIgnore("two\n", 1700000100);
  clock.advance_seconds(4);
  EXPECT_TRUE(list.Matches("one"));  // not re-read yet
  EXPECT_EQ(reloads.count, 0);
  clock.advance_seconds(1);
  EXPECT_FALSE(list.Matches("one"));
  EXPECT_TRUE(list.Matches("two"));
  EXPECT_EQ(reloads.count, 1);
  // A re-read drops the patterns added since.
  EXPECT_FALSE(list.Matches("a.txt.qvs"));

  // Unchanged time and size: no re-read; a forced refresh sees a change at once.
  clock.advance_seconds(10);
  EXPECT_TRUE(list.Matches("two"));
  EXPECT_EQ(reloads.count, 1);
  WriteIgnore("three\n", 1700000200);
  list.Refresh(true);
  EXPECT_EQ(reloads.count, 2);
  EXPECT_TRUE(list.Matches("three"));

  // A deleted file is written again with the default text.
  ASSERT_EQ(unlink(ignore_file().c_str()), 0);
  list.Refresh(true);
  EXPECT_TRUE(list.Matches("x/.DS_Store"));
  EXPECT_FALSE(list.Matches("three"));
  list.SetCallback(nullptr);
}

TEST_F(PatternListTest, AddRemoveAndPlaceholderPatterns) {
  SyncIgnoreList list(root(), false);
  const std::vector<qstring> suffixes = {".qvs", ".qvsc", ".qvsd"};
  list.SetPlaceholderPatterns(true, suffixes);
  EXPECT_TRUE(list.Matches("a/report.doc.qvsd"));
  EXPECT_TRUE(list.Matches("folder.qvsc"));
  list.SetPlaceholderPatterns(false, suffixes);
  EXPECT_FALSE(list.Matches("a/report.doc.qvsd"));
  EXPECT_EQ(list.GetEntries().size(), kBuiltinCount);

  list.AddPattern("cache/");
  list.AddPattern("/cache");
  list.AddPattern("  cache  ");
  EXPECT_TRUE(list.RemovePattern("cache"));  // "cache/" and "cache", not "/cache"
  auto entries = list.GetEntries();
  ASSERT_EQ(entries.size(), kBuiltinCount + 1);
  EXPECT_TRUE(entries.back().absolute);
  EXPECT_FALSE(list.RemovePattern("cache"));

  SyncIgnoreList empty;
  EXPECT_FALSE(empty.RemovePattern("x"));
  // A pattern of no components matches nothing.
  list.AddPattern("/");
  EXPECT_FALSE(list.Matches("a"));
}

TEST_F(PatternListTest, DelaysFromJsonInKeyOrder) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::pair<const char*, int32_t>> delays;
  };
  const Case cases[] = {
      {"two members", "{\"*.tmp\": 2, \"*.log\": 5}", {{"a.log", 5}, {"d/a.tmp", 2}, {"a.txt", 0}}},
      {"not an integer",
       "{\"*.a\": \"7\", \"*.b\": 1.5, \"*.c\": 0, \"*.d\": 3}",
       {{"x.a", 0}, {"x.b", 0}, {"x.c", 0}, {"x.d", 3}}},
      {"not an object", "[\"*.a\", 1]", {{"x.a", 0}}},
      {"unparsable", "{\"*.a\": ", {{"x.a", 0}}},
  };
  time_t mtime = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "FileDelayConfig", c.json);
    set_mtime(dir / "FileDelayConfig", mtime++);
    CustomDelaysList list(root());
    for (const auto& [path, delay] : c.delays) EXPECT_EQ(list.GetDelay(path), delay) << path;
  }
  // Members come in byte order of their names, whatever the file order.
  write_file(dir / "FileDelayConfig", "{\"b\": 1, \"B\": 2, \"a\": 3}");
  set_mtime(dir / "FileDelayConfig", mtime++);
  CustomDelaysList list(root());
  auto entries = list.GetEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].join(), "B");
  EXPECT_EQ(entries[1].join(), "a");
  EXPECT_EQ(entries[2].join(), "b");
}

}  // namespace
