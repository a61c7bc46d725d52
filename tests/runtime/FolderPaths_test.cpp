// Folder path rules: resolution through symbolic links, the new-folder check
// against existing folders, and the directory-root policy with its whitelist.
#include "runtime/FolderPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/common/temp_dir.h"

namespace {

// Builds a 20-byte share id that repeats one byte, so each folder in the tables gets a distinct
// key from a single small number; for example, Id(3) is twenty bytes of 3.
Vector<uint8_t> Id(uint8_t b) {
  Vector<uint8_t> v;
  for (int i = 0; i < 20; i++) v.push_back(b);
  return v;
}

// Fills an ExistingFolderInfo from its parts, with the share id made by Id, so each existing
// folder in the nesting table fits on one line.
ExistingFolderInfo Folder(const char* path, uint8_t id, int32_t mode, bool writable, bool selective) {
  ExistingFolderInfo f;
  f.path = path;
  f.share_id = Id(id);
  f.mode = mode;
  f.writable = writable;
  f.selective = selective;
  return f;
}

// A tree with a directory root, folders in it and links that lead out.
class PathTree : public ::testing::Test {
 protected:
  // The temp directory's path is resolved first, so expected paths built from base match what
  // ResolveRealPath returns even when the temp directory's own path runs through a link.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    base = ResolveRealPath(dir.path().c_str()).c_str();
    // Parents come before their children because mkdir creates one level at a time; a failure
    // names the directory that could not be made.
    for (const char* d : {"root", "root/pub", "root/pub/a", "root/priv", "outside", "outside/y"})
      ASSERT_EQ(mkdir((base + "/" + d).c_str(), 0700), 0) << d;
    // escape is an absolute link from inside the root to base/outside; out is relative and is read
    // from root/pub, so ../../outside lands on base/outside; publink leads from base into
    // root/pub; loop1 and loop2 point at each other, so resolving through them never reaches a
    // real directory.
    ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/root/escape").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (base + "/root/pub/out").c_str()), 0);
    ASSERT_EQ(symlink("root/pub", (base + "/publink").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (base + "/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (base + "/loop2").c_str()), 0);
    root = base + "/root";
  }
  TempDir dir;
  std::string base;
  std::string root;
};

}  // namespace

// Resolution follows links in the part of the path that exists and keeps the rest as written:
// base/publink/new/deeper becomes base/root/pub plus new/deeper. Trailing slashes, "." and doubled
// slashes go. An unresolvable link loop yields an empty result.
TEST_F(PathTree, ResolutionFollowsLinksOfTheExistingPrefixAndKeepsTheRest) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {base + "/root/pub/a", base + "/root/pub/a"},
      {base + "/root/pub/a/", base + "/root/pub/a"},
      {base + "/publink/a", base + "/root/pub/a"},
      {base + "/publink/new/deeper", base + "/root/pub/new/deeper"},
      {base + "/root/escape/y/new", base + "/outside/y/new"},
      // ".." after a link goes to the parent of the link's target.
      {base + "/root/pub/out/../root", base + "/root"},
      {base + "/root/missing/../pub/out/y", base + "/outside/y"},
      {base + "/root/./pub//a", base + "/root/pub/a"},
      {"/", "/"},
      {"", ""},
      {base + "/loop1/x", ""},
  };
  // Each mismatch reports the input path, so a failing row can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(ResolveRealPath(c.path.c_str()), qstring(c.expected.c_str())) << c.path;

  // The working directory belongs to the whole process, so it is saved here and restored before
  // the test goes on; getcwd with a null buffer allocates one, which is released with free.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(root.c_str()), 0);
  // Relative to root, pub/out is the link to base/outside, so pub/out/y resolves to
  // base/outside/y.
  EXPECT_EQ(ResolveRealPath("pub/out/y"), qstring((base + "/outside/y").c_str()));
  EXPECT_EQ(NormalizeFolderPath("pub/a/"), qstring((base + "/root/pub/a").c_str()));
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);

  // Empty input gives an empty qstring rather than the working directory.
  EXPECT_EQ(NormalizeFolderPath(""), qstring());
  // publink is resolved, while new does not exist and is kept as written, and the trailing slash
  // is dropped.
  EXPECT_EQ(NormalizeFolderPath((base + "/publink/new/").c_str()), qstring((base + "/root/pub/new").c_str()));
}

// A new path is checked against the existing folders for a repeated key, the same path, or nesting
// in either direction; the expected codes are the values CheckNewFolderPath returns, together with
// the refusal kind it writes out.
TEST(FolderPaths, NewFolderAgainstExistingFolders) {
  const std::vector<ExistingFolderInfo> folders = {
      Folder("/s/a", 1, kFolderAccessReadWrite, true, false),
      Folder("/s/ro", 2, kFolderAccessReadOnly, false, false),
      Folder("/s/sel", 3, kFolderAccessReadWrite, true, true),
      Folder("/u/m2", 4, kFolderAccessMode2, true, false),
      Folder("/v/m4", 5, kFolderAccessMode4, false, false),
      Folder("/w/sel/inner", 6, kFolderAccessReadWrite, true, true),
  };
  struct Case {
    const char* what;
    const char* path;
    int key;  // share id byte, 0 for no key
    int32_t mode;
    bool selective;
    bool from_link;
    int32_t code;
    FolderCheckRefusal refusal;
  };
  // "/s/ab" only shares a prefix with "/s/a", so it counts as beside it, not inside it. A
  // read-only folder, a selective one, or a new one that comes from a link is refused when nested,
  // while a mode-4 folder refuses nothing. from_link changes 208 to 202 and 206 to 203.
  const Case cases[] = {
      {"same key elsewhere", "/elsewhere", 2, 0, false, false, 200, kFolderCheckDuplicateKey},
      {"same key, mode 2", "/elsewhere", 4, 2, false, false, 200, kFolderCheckDuplicateKey},
      {"same path", "/s/a", 0, 0, false, false, 200, kFolderCheckNoRefusal},
      {"same path, mode 2", "/s/a", 0, 2, false, false, 0, kFolderCheckNoRefusal},
      {"same path, mode 3", "/s/a", 0, 3, false, false, 0, kFolderCheckNoRefusal},
      {"same path as a mode-2 folder", "/u/m2", 0, 0, false, false, 0, kFolderCheckNoRefusal},
      {"name beside a folder", "/s/ab", 0, 0, false, false, 0, kFolderCheckNoRefusal},
      {"inside a writable folder", "/s/a/sub", 0, 0, false, false, 0, kFolderCheckNoRefusal},
      {"inside, new one selective", "/s/a/sub", 0, 0, true, false, 208, kFolderCheckNesting},
      {"inside a selective folder", "/s/sel/sub", 0, 0, false, false, 208, kFolderCheckNesting},
      {"inside a read-only folder", "/s/ro/sub", 0, 0, false, false, 202, kFolderCheckNesting},
      {"inside, from a link", "/s/a/sub", 0, 0, false, true, 202, kFolderCheckNesting},
      {"inside, read-only addition", "/s/a/sub", 0, 1, false, false, 202, kFolderCheckNesting},
      {"inside a mode-4 folder", "/v/m4/sub", 0, 0, false, false, 0, kFolderCheckNoRefusal},
      {"holding a read-only folder", "/s", 0, 0, false, false, 203, kFolderCheckNesting},
      {"holding a selective folder", "/w", 0, 0, false, false, 206, kFolderCheckNesting},
      {"holding, from a link", "/w", 0, 0, false, true, 203, kFolderCheckNesting},
      {"holding a mode-4 folder", "/v", 0, 0, false, false, 0, kFolderCheckNoRefusal},
      {"unrelated", "/x/y", 9, 0, true, false, 0, kFolderCheckNoRefusal},
  };
  for (const Case& c : cases) {
    Vector<uint8_t> id = Id(static_cast<uint8_t>(c.key));
    // The refusal is preset to kFolderCheckNesting, so rows expecting kFolderCheckNoRefusal show
    // that the call writes the out value on every path.
    FolderCheckRefusal refusal = kFolderCheckNesting;
    // A key byte of 0 passes nullptr, which means the new folder has no key; the Id(0) built above
    // then goes unused.
    EXPECT_EQ(CheckNewFolderPath(folders, c.path, c.key ? &id : nullptr, c.mode, c.selective, c.from_link, &refusal),
              c.code)
        << c.what;
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

// Policies are judged on real paths, so a name inside the root that is a link leading out is
// refused. none has no root and allows anything, and not_a_folder names a root that does not
// exist.
TEST_F(PathTree, DirectoryRootPolicyComparesRealPaths) {
  DirectoryPolicy none;
  DirectoryPolicy inside{root.c_str(), 0, {}};
  DirectoryPolicy first_level{root.c_str(), 1, {}};
  DirectoryPolicy whitelist{root.c_str(), 0, {"pub", "escape", "absent"}};
  DirectoryPolicy escaping_only{root.c_str(), 0, {"escape"}};
  DirectoryPolicy not_a_folder{(base + "/nothing").c_str(), 0, {}};
  struct Case {
    const char* what;
    const DirectoryPolicy& policy;
    std::string path;
    int32_t mode;
    bool allowed;
  };
  // With inside, the root itself, or a parent of it, is refused with mode 0 but allowed with mode
  // 1. With first_level, mode 2 must fall inside an existing first-level folder. A whitelist that
  // contains only a name leading out leaves the decision to the root.
  const Case cases[] = {
      {"no root", none, base + "/outside/y", 0, true},
      {"inside the root", inside, root + "/priv/new", 0, true},
      {"relative to the root", inside, "priv/new", 0, true},
      {"the root itself", inside, root, 0, false},
      {"the root itself, listed", inside, root, 1, true},
      {"a parent of the root, listed", inside, base, 1, true},
      {"a parent of the root", inside, base, 0, false},
      {"outside", inside, base + "/outside/y", 0, false},
      {"link in the root leading out", inside, root + "/escape/y", 0, false},
      {"link in the root, new name", inside, root + "/escape/new", 2, false},
      {"dot-dot out of the root", inside, root + "/pub/../../outside", 0, false},
      {"relative link out of a folder", inside, root + "/pub/out/y", 0, false},
      {"root not a folder", not_a_folder, base + "/nothing/x", 0, false},
      {"new in a first-level folder", first_level, root + "/pub/new", 2, true},
      {"new at the first level", first_level, root + "/new", 2, false},
      {"new under a missing first level", first_level, root + "/missing/new", 2, false},
      {"used at the first level", first_level, root + "/new", 0, true},
      {"inside a whitelisted folder", whitelist, root + "/pub/a", 0, true},
      {"outside the whitelist", whitelist, root + "/priv/a", 0, false},
      {"whitelisted name leading out", whitelist, root + "/escape/y", 0, false},
      {"link out of a whitelisted folder", whitelist, root + "/pub/out/y", 0, false},
      {"the root, listed, holds a whitelisted folder", whitelist, root, 1, true},
      {"only an escaping name: the root decides", escaping_only, root + "/priv/a", 0, true},
      {"only an escaping name, through it", escaping_only, root + "/escape/y", 0, false},
  };
  // A null last argument asks for no resolved path back.
  for (const Case& c : cases)
    EXPECT_EQ(CheckFolderPathPolicy(c.policy, c.path.c_str(), c.mode, nullptr), c.allowed) << c.what;

  // The resolved path is written even when the policy refuses: escape/y comes back as
  // base/outside/y together with false.
  qstring resolved;
  EXPECT_TRUE(CheckFolderPathPolicy(inside, "priv/../pub/a", 0, &resolved));
  EXPECT_EQ(resolved, qstring((root + "/pub/a").c_str()));
  EXPECT_FALSE(CheckFolderPathPolicy(inside, (root + "/escape/y").c_str(), 0, &resolved));
  EXPECT_EQ(resolved, qstring((base + "/outside/y").c_str()));
}
