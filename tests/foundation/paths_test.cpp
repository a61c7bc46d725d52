// Splitting and joining paths, canonical forms and inside-tests, names and
// extensions, and the normalisation of URL request paths.
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/PathVector.h"
#include "foundation/qvlog.h"
#include "tests/common/temp_dir.h"

namespace {

// Turns a heap C string from the function under test into a std::string and frees it. A null
// result becomes the text "<null>", so it shows up as a failed comparison instead of reaching the
// std::string constructor.
std::string take(char* heap) {
  std::string s = heap ? heap : "<null>";
  free(heap);
  return s;
}

// With a null buffer and size 0, getcwd allocates the result itself, which is why it goes through
// take to be freed.
std::string cwd() { return take(getcwd(nullptr, 0)); }

}  // namespace

TEST(TokenVector, SplitJoinCompare) {
  // Leading, doubled and trailing separators produce no empty tokens, so "//a///b/" splits into
  // exactly two.
  TokenVector t("//a///b/", '/');
  EXPECT_EQ(t.tokens, (std::vector<qstring>{"a", "b"}));
  // split_append cuts only at the vector's own separator, here '/', so ",c" stays one token.
  t.split_append(",c");
  EXPECT_EQ(t.tokens, (std::vector<qstring>{"a", "b", ",c"}));
  // A count joins only that many leading tokens. A count beyond the size, as with 99, joins them
  // all, just like no count.
  EXPECT_EQ(t.join("::", 2), "a::b");
  EXPECT_EQ(t.join(), "a/b/,c");
  EXPECT_EQ(t.join(99), "a/b/,c");
  t.split("");
  EXPECT_TRUE(t.empty());

  // Both vectors hold the tokens x and y, so any difference in == can come only from the
  // separator.
  TokenVector commas("x,y", ','), slashes("x/y", '/');
  EXPECT_EQ(commas.tokens, slashes.tokens);
  EXPECT_FALSE(commas == slashes);  // same tokens, other separator
  // Stray commas add no empty tokens, so ",x,,y," equals "x,y".
  EXPECT_TRUE(commas == TokenVector(",x,,y,", ','));
}

TEST(PathVector, AbsoluteFlagJoinAndParent) {
  // A leading slash sets absolute, and join writes it back as a single "/".
  PathVector p("//a///b/");
  EXPECT_TRUE(p.absolute);
  EXPECT_EQ(p.join(), "/a/b");
  EXPECT_EQ(p.join(1), "/a");
  EXPECT_EQ(p.parent(), "/a");

  PathVector rel("a/b");
  EXPECT_FALSE(rel.absolute);
  EXPECT_EQ(rel.join(0), "a/b");
  // The parent of a one-component path is empty, whether the path is relative or absolute.
  EXPECT_EQ(PathVector("a").parent(), "");
  EXPECT_EQ(PathVector("/a").parent(), "");  // not "/"
  EXPECT_EQ(PathVector("").join(), "");

  p.split("");  // an empty text changes nothing
  EXPECT_EQ(p.join(), "/a/b");
  // Splitting a new text replaces the tokens and recomputes absolute, which is now false for
  // "x/y".
  p.split("x/y");
  EXPECT_FALSE(p.absolute);
  EXPECT_FALSE(p.equals(rel));
  // equals ignores doubled and trailing slashes but compares the absolute flag, so "/x/y" differs
  // from "x/y".
  EXPECT_TRUE(PathVector("x//y/").equals(p));
  EXPECT_FALSE(PathVector("/x/y").equals(p));
}

TEST(PathVector, CanonicalForms) {
  // "." is dropped and ".." removes the component before it, so "/x/./y/../z" becomes x, z.
  CanonicalPathVector a("/x/./y/../z"), b("/x/z");
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(a.join(), "/x/z");
  EXPECT_TRUE(a.equals(PathVector("/x/y/../z")));  // a plain vector is made canonical
  EXPECT_TRUE(CanonicalPathVector("/x").is_strict_prefix_of(b));
  EXPECT_FALSE(b.is_strict_prefix_of(b));
  // The prefix test compares whole components, so "zz" is not a prefix of "z".
  EXPECT_FALSE(CanonicalPathVector("/x/zz").is_strict_prefix_of(CanonicalPathVector("/x/z/q")));
  EXPECT_TRUE(CanonicalPathVector("/../../x").equals(CanonicalPathVector("/x")));
  // A relative path starts at the working directory.
  EXPECT_TRUE(CanonicalPathVector("sub/../f").equals(CanonicalPathVector(qstring(cwd() + "/f"))));
  EXPECT_TRUE(CanonicalPathVector(PathVector("/q/./r")).equals(CanonicalPathVector("/q/r")));
}

// A result keeps a trailing slash when the input ends in "/", "." or "..". "..." and names that
// only start or end with dots are ordinary components.
TEST(Paths, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/", "/a/b/"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/..", "/a/"},
      {"/a/...", "/a/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(normalize_path(c.in)), c.out) << c.in;
  // Relative input is resolved against the working directory. When that directory is "/", the
  // expected text is "/y" and not "//y".
  EXPECT_EQ(take(normalize_path("x/../y")), cwd() == "/" ? "/y" : cwd() + "/y");
  // Each null input returns null and records one failed assertion, so the counter rises by exactly
  // two.
  uint64_t reports = assert_failed_count();
  EXPECT_EQ(normalize_path(nullptr), nullptr);
  EXPECT_EQ(get_full_path(nullptr), nullptr);
  EXPECT_EQ(assert_failed_count(), reports + 2);
}

TEST(Paths, FullPathFollowsLinks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The temporary folder is resolved first so the expected text uses its real path.
  std::string real = take(get_full_path(dir.path().c_str()));  // /tmp may itself be a link
  ASSERT_EQ(mkdir((dir.path() + "/target").c_str(), 0700), 0);
  ASSERT_EQ(symlink("target", (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(take(get_full_path((dir.path() + "/link/").c_str())), real + "/target");
  // A path that does not exist falls back to the normalised text.
  EXPECT_EQ(take(get_full_path((dir.path() + "/none/./x/..").c_str())), dir.path() + "/none/");
}

TEST(Paths, JoinAndSubpath) {
  // An absolute second part replaces the first. The _ex form with false keeps both parts and still
  // puts a "/" between them, giving "//".
  EXPECT_EQ(path_join("/d", "/abs"), "/abs");
  EXPECT_EQ(path_join_ex("/d", "/abs", false), "/d//abs");
  EXPECT_EQ(path_join("/d/", "f"), "/d/f");
  EXPECT_EQ(path_join("/d", "f"), "/d/f");
  EXPECT_EQ(path_join("", "f"), "f");
  EXPECT_EQ(path_join("/d", ""), "/d");

  struct Case {
    const char* dir;
    const char* path;
    bool sub;
  } cases[] = {
      {"/a", "/ab", false}, {"/a", "/a/b", true}, {"/a", "/a", false}, {"/a/b", "/a", false}, {"/a", "/a//", true}};
  // is_subpath needs a "/" right after the directory text and something after it. "/ab" and "/a"
  // itself fail, while "/a//" passes.
  for (const Case& c : cases) EXPECT_EQ(is_subpath(c.dir, c.path), c.sub) << c.dir << " " << c.path;

  EXPECT_TRUE(path_is_inside("/a", "/a/b"));
  // Both sides are normalised first, so "/a/x/../b" counts as inside "/a/./", and "/a/b/../c"
  // resolves to "/a/c", which is outside "/a/b".
  EXPECT_TRUE(path_is_inside("/a/./", "/a/x/../b"));
  EXPECT_FALSE(path_is_inside("/a", "/a"));
  EXPECT_FALSE(path_is_inside("/a", "/ab"));
  EXPECT_FALSE(path_is_inside("/a/b", "/a/b/../c"));
  // Unlike path_is_inside, the _ex form accepts the directory itself when it is written with a
  // trailing slash.
  EXPECT_TRUE(path_is_inside_ex("/a", "/a/"));
  EXPECT_TRUE(path_is_inside_ex("/a", "/a/b"));
  EXPECT_FALSE(path_is_inside_ex("/a/b", "/a"));
}

TEST(Paths, NamesAndExtensions) {
  EXPECT_STREQ(get_file_name("/a/b.txt"), "b.txt");
  EXPECT_STREQ(get_file_name("plain"), "plain");
  EXPECT_STREQ(get_file_name("/a/"), "");
  EXPECT_STREQ(get_file_extension("a/b.tar.gz"), "gz");
  // The extension is searched for only in the last component. The result is null when that
  // component has no dot, and empty when the dot is its last character.
  EXPECT_EQ(get_file_extension("dir.d/file"), nullptr);
  EXPECT_STREQ(get_file_extension("file."), "");
  // Only the last extension is removed, and a path whose last component has no dot comes back
  // unchanged.
  EXPECT_EQ(take(strip_extension("a/b.tar.gz")), "a/b.tar");
  EXPECT_EQ(take(strip_extension("dir.d/file")), "dir.d/file");
  EXPECT_EQ(take(prepend_char('/', "x")), "/x");
  EXPECT_EQ(take(prepend_char('.', "")), ".");
}

TEST(Paths, NextComponent) {
  // Runs of "/" are skipped, and after the last component the cursor is set to null.
  const char* cursor = "a//b/c";
  std::vector<std::string> got;
  while (const char* part = path_next_component(&cursor)) got.emplace_back(part);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cursor, nullptr);

  cursor = "/x/";
  // A leading "/" yields one empty component. The trailing "/" yields nothing further.
  EXPECT_STREQ(path_next_component(&cursor), "");  // the text before the leading "/"
  EXPECT_STREQ(path_next_component(&cursor), "x");
  EXPECT_EQ(cursor, nullptr);
  cursor = "";
  EXPECT_EQ(path_next_component(&cursor), nullptr);
  EXPECT_EQ(path_next_component(nullptr), nullptr);
}

// The text up to the first "/" is discarded, as "no-slash" and "first/second" show. Then "+" and
// percent escapes are decoded, with "%zz" kept as written, and "." and empty segments are dropped.
// Any "..", however spelled, and any NUL make the call fail.
TEST(Paths, UrlPathNormalize) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"/gui/a%20b//c", true, "gui/a b/c"},
      {"/gui/./a/./b/.", true, "gui/a/b"},
      {"/gui/%2e/x", true, "gui/x"},
      {"/", true, ""},
      {"", true, ""},
      {"no-slash", true, ""},
      {"first/second", true, "second"},
      {"/gui/a+b%zz", true, "gui/a b%zz"},
      {"/gui/%2fetc", true, "gui/etc"},  // a decoded "/" separates like any other
      {"/gui/../etc/passwd", false, ""},
      {"/gui/a/..", false, ""},
      {"/..", false, ""},
      {"/gui/%2e%2e/x", false, ""},  // ".." spelled in percent form
      {"/gui/%2E%2e%2fsecret", false, ""},
      {"/gui/a%00.html", false, ""},  // a NUL would cut the name short
      {"/gui/...", true, "gui/..."},
      {"/gui/..x/x..", true, "gui/..x/x.."},
  };
  for (const Case& c : cases) {
    // out starts non-empty so the check proves every call overwrites it, leaving it empty on
    // failure.
    qstring out("stale");
    EXPECT_EQ(url_path_normalize(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  qstring out("stale");
  EXPECT_FALSE(url_path_normalize(nullptr, out));
  EXPECT_EQ(out, "");
}

// Numbers t0+1 to t0+5 are taken by files and t0+6 by a directory, so the chosen number must be at
// least t0+7. This shows that a directory also counts as taken.
TEST(Paths, UniqueFileName) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string base = dir.path() + "/log";
  uint32_t t0 = static_cast<uint32_t>(time(nullptr));
  // Taken names: regular files, then a directory of the next name.
  for (uint32_t n = t0 + 1; n <= t0 + 5; n++) {
    FILE* f = fopen((base + "." + std::to_string(n) + ".zip").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  ASSERT_EQ(mkdir((base + "." + std::to_string(t0 + 6) + ".zip").c_str(), 0700), 0);
  std::string name = take(make_unique_file_name(base.c_str(), "zip"));
  // rfind from position 0 returns 0 only when the name starts with the base.
  ASSERT_EQ(name.rfind(base + ".", 0), 0u);
  ASSERT_EQ(name.substr(name.size() - 4), ".zip");
  // stoul reads the digits after "log." and stops at ".zip".
  unsigned long n = std::stoul(name.substr(base.size() + 1));
  EXPECT_GE(n, t0 + 7u);
  struct stat st;
  // lstat fails because the name is only chosen, not created.
  EXPECT_NE(lstat(name.c_str(), &st), 0);

  uint64_t reports = assert_failed_count();
  EXPECT_EQ(make_unique_file_name(nullptr, "zip"), nullptr);
  EXPECT_EQ(make_unique_file_name("x", nullptr), nullptr);
  EXPECT_EQ(assert_failed_count(), reports + 2);
}
