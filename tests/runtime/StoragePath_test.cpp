// The storage folder: the XDG default with its private folders, the refusal
// to guess when no home is known, and file paths inside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "runtime/settings.h"
#include "tests/common/temp_dir.h"

namespace {

// Sets or unsets an environment variable for the scope.
class EnvVar {
 public:
  // Records whether the variable existed and its old text before changing it, so the destructor
  // can restore either state. A null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Puts back the old value, or unsets a variable that had none, so one test's environment does
  // not reach the next.
  ~EnvVar() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Masks with 07777 to keep only permission and special bits, so a 0700 folder compares as 0700.
// Returns -1 when stat fails.
int mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

// With XDG_DATA_HOME set, the path is that folder plus the application folder with a trailing
// slash. Both folders must end up with mode 0700.
TEST(StoragePath, DefaultFollowsXdgDataHome) {
  TempDir dir;
  EnvVar xdg("XDG_DATA_HOME", (dir.path() + "/data").c_str());
  qstring path;
  ASSERT_TRUE(DefaultStoragePath(&path));
  EXPECT_EQ(std::string(path.c_str()), dir.path() + "/data/Corvenloft Sync/");
  EXPECT_EQ(mode_of(dir.path() + "/data"), 0700);
  EXPECT_EQ(mode_of(dir.path() + "/data/Corvenloft Sync"), 0700);
  // Once made, the same path again.
  qstring again;
  ASSERT_TRUE(DefaultStoragePath(&again));
  EXPECT_EQ(again, path);
}

// A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share. With neither variable set,
// the call fails.
TEST(StoragePath, DefaultFallsBackToHomeAndNeverGuesses) {
  TempDir dir;
  {
    EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
    EnvVar home("HOME", dir.path().c_str());
    qstring path;
    ASSERT_TRUE(DefaultStoragePath(&path));
    EXPECT_EQ(std::string(path.c_str()), dir.path() + "/.local/share/Corvenloft Sync/");
    EXPECT_EQ(mode_of(dir.path() + "/.local/share/Corvenloft Sync"), 0700);
  }
  // The inner scope's EnvVars have already restored both variables; these now unset them.
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  EnvVar home("HOME", nullptr);
  // Preset text shows that a failing call leaves the output untouched.
  qstring path("unchanged");
  EXPECT_FALSE(DefaultStoragePath(&path));
  EXPECT_EQ(path, "unchanged");
}

// GetStorageFilePath joins folder and name as given, so "/var/lib/q/" gives a double slash. The
// real-path form collapses it, keeps absolute names and resolves "sub/.." away, and its result is
// released with free.
TEST(StoragePath, FilePaths) {
  SetStoragePath("/var/lib/q/");
  EXPECT_EQ(GetStorageFilePath("settings.dat"), "/var/lib/q//settings.dat");
  char* real = GetStorageFileRealPath("settings.dat");
  EXPECT_STREQ(real, "/var/lib/q/settings.dat");
  free(real);
  real = GetStorageFileRealPath("/etc/other");
  EXPECT_STREQ(real, "/etc/other");
  free(real);
  real = GetStorageFileRealPath("sub/../x.dat");
  EXPECT_STREQ(real, "/var/lib/q/x.dat");
  free(real);
  // Clears the storage path so later tests do not inherit "/var/lib/q/".
  SetStoragePath("");
}
