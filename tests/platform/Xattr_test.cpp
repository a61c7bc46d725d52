// Alternate streams as extended attributes: stream names live in the "user."
// namespace on disk, listing shows only those, and links are never followed.
#include "platform/Xattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

std::set<std::string> split_names(const char* buf, int64_t n) {
  std::set<std::string> names;
  for (int64_t i = 0; i < n; i += static_cast<int64_t>(strlen(buf + i)) + 1) names.insert(buf + i);
  return names;
}

}  // namespace

TEST(Xattr, StreamNamesMapIntoTheUserNamespace) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string file = dir / "f";
  write_file(file, "x");
  if (xattr_set(file.c_str(), "probe", "1", 1) != 0 && errno == ENOTSUP)
    GTEST_SKIP() << "the file system of " << dir.path() << " has no user attributes";

  ASSERT_EQ(xattr_set(file.c_str(), "com.apple.ResourceFork", "fork", 4), 0);
  ASSERT_EQ(xattr_set(file.c_str(), "user.kept", "k", 1), 0);
  // On disk: prefixed once, never twice.
  char value[16];
  EXPECT_EQ(lgetxattr(file.c_str(), "user.com.apple.ResourceFork", value, sizeof value), 4);
  EXPECT_EQ(lgetxattr(file.c_str(), "user.kept", value, sizeof value), 1);
  EXPECT_EQ(lgetxattr(file.c_str(), "user.user.kept", value, sizeof value), -1);

  // Reading back by stream name; with no buffer only the length.
  EXPECT_EQ(xattr_get(file.c_str(), "com.apple.ResourceFork", nullptr, 0), 4);
  EXPECT_EQ(xattr_get(file.c_str(), "com.apple.ResourceFork", value, sizeof value), 4);
  EXPECT_EQ(memcmp(value, "fork", 4), 0);
  EXPECT_EQ(xattr_get(file.c_str(), "missing", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  // Listing: without the prefix; the size query gives the exact length.
  int64_t need = xattr_list(file.c_str(), nullptr, 0);
  char list[256];
  ASSERT_EQ(xattr_list(file.c_str(), list, sizeof list), need);
  EXPECT_EQ(split_names(list, need), (std::set<std::string>{"probe", "com.apple.ResourceFork", "kept"}));
  char tiny[4];
  EXPECT_EQ(xattr_list(file.c_str(), tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ERANGE);

  EXPECT_EQ(xattr_remove(file.c_str(), "com.apple.ResourceFork"), 0);
  EXPECT_EQ(xattr_remove(file.c_str(), "com.apple.ResourceFork"), -1);
  need = xattr_list(file.c_str(), list, sizeof list);
  EXPECT_EQ(split_names(list, need), (std::set<std::string>{"probe", "kept"}));
}

TEST(Xattr, LinksAreNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string target = dir / "target";
  std::string link = dir / "link";
  write_file(target, "x");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  if (xattr_set(target.c_str(), "probe", "1", 1) != 0 && errno == ENOTSUP)
    GTEST_SKIP() << "the file system of " << dir.path() << " has no user attributes";

  // The link's own attributes: Linux refuses user attributes on links, and the
  // target stays untouched.
  EXPECT_EQ(xattr_set(link.c_str(), "via_link", "1", 1), -1);
  EXPECT_EQ(xattr_get(target.c_str(), "via_link", nullptr, 0), -1);
  EXPECT_EQ(xattr_get(link.c_str(), "probe", nullptr, 0), -1);
  EXPECT_EQ(xattr_list(link.c_str(), nullptr, 0), 0);
}
