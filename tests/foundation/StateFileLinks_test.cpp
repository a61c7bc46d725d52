// State files are private to the user: a symbolic link found (or planted)
// under a state file's name is never read and never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/GuardedFile.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

bool accept_all(const void*, size_t, void*) { return true; }

TEST(StateFileLinks, LinksUnderAStateFileNameAreNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string outside = dir / "outside.dat";
  const std::string content = "d3:keyi1ee";
  write_file(outside, content);
  const std::string state = dir / "sync.dat";

  // Reading: the link itself and every fallback name.
  for (const char* suffix : {"", ".new", ".old"})
    ASSERT_EQ(symlink(outside.c_str(), (state + suffix).c_str()), 0);
  size_t length = 99;
  int status = 0;
  char* data = read_guarded_file(state.c_str(), &length, &status, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  free(data);
  EXPECT_EQ(load_file_guarded(state.c_str(), accept_all, nullptr), GUARDED_NOT_LOADED);

  // Writing replaces the links by regular files and leaves their target alone.
  const std::string saved = "d3:newi2ee";
  ASSERT_TRUE(save_file_guarded(state.c_str(), saved.data(), saved.size(), accept_all, nullptr));
  EXPECT_EQ(read_file(outside), content);
  struct stat st;
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(load_file_guarded(state.c_str(), accept_all, nullptr), GUARDED_LOADED);
}

}  // namespace
