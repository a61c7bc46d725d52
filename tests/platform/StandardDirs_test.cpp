// Standard folders: the user folders file read into paths, each index of the
// table over a fixture file, the downloads fallback, home and temporary.
#include "platform/StandardDirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/Localize.h"
#include "platform/PlatformAssert.h"
#include "tests/common/env_guard.h"
#include "tests/common/temp_dir.h"

namespace {

int g_asserts = 0;
void count_assert(const char*, int) { g_asserts++; }

void write(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

const char* german(const char* english) { return std::string(english) == "Downloads" ? "Herunterladen" : nullptr; }

}  // namespace

TEST(StandardDirs, UserDirsFileRead) {
  const char* text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "  XDG_DOWNLOAD_DIR = \"$HOME/Down loads/\"\r\n"
      "XDG_MUSIC_DIR=\"/srv/music\"\n"
      "XDG_VIDEOS_DIR=\"$HOME\"\n"            // disabled: the home folder itself
      "XDG_PICTURES_DIR=\"relative/pics\"\n"  // not absolute
      "XDG_DOCUMENTS_DIR=$HOME/Docs\n"        // not quoted
      "XDG_TEMPLATES_DIR=\"$HOMEtemplates\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME/Pub\\\"lic\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Music\"\n"  // a later entry wins
      "no equals sign\n"
      "=\"$HOME/x\"\n";
  auto dirs = ParseUserDirs(text, "/home/ann");
  const std::map<std::string, std::string> want = {
      {"XDG_DESKTOP_DIR", "/home/ann/Desktop"},
      {"XDG_DOWNLOAD_DIR", "/home/ann/Down loads"},
      {"XDG_MUSIC_DIR", "/home/ann/Music"},
      {"XDG_PUBLICSHARE_DIR", "/home/ann/Pub\"lic"},
  };
  EXPECT_EQ(dirs, want);
  // Without a known home "$HOME" entries name nothing.
  EXPECT_TRUE(ParseUserDirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "").empty());
}

TEST(StandardDirs, IndexesOverAFixtureConfig) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EnvGuard env;
  env.Set("HOME", "/home/ann");
  env.Set("XDG_CONFIG_HOME", dir.path().c_str());
  write(dir / "user-dirs.dirs",
        "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
        "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
  const struct {
    int index;
    const char* path;
  } rows[] = {
      {1, "/home/ann/Documents"},
      {2, "/home/ann/Videos"},
      {3, "/home/ann/Music"},
      {4, "/home/ann/Downloads"},
      {5, "/home/ann/Pictures"},
      {6, ""},  // no desktop entry
      {7, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(GetStandardDirectory(r.index), r.path) << r.index;
  struct stat st;
  const bool users = stat("/home", &st) == 0 && S_ISDIR(st.st_mode);
  EXPECT_EQ(GetStandardDirectory(0), users ? "/home" : "");  // the users folder

  g_asserts = 0;
  set_platform_assert_hook(count_assert);
  EXPECT_EQ(GetDownloadsDirectory(), "/home/ann/Downloads");
  EXPECT_EQ(g_asserts, 0);

  // Without an entry: the assertion, and home joined with the translation.
  write(dir / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(GetDownloadsDirectory(), "/home/ann/Downloads");
  EXPECT_EQ(g_asserts, 1);
  set_localize_source(german);
  EXPECT_EQ(GetDownloadsDirectory(), "/home/ann/Herunterladen");
  set_localize_source(nullptr);
  EXPECT_EQ(GetStandardDirectory(6), "/home/ann/Desktop");

  // No file at all gives no folders, and the same fallback.
  ASSERT_EQ(remove((dir / "user-dirs.dirs").c_str()), 0);
  EXPECT_EQ(GetStandardDirectory(1), "");
  EXPECT_EQ(GetDownloadsDirectory(), "/home/ann/Downloads");
  EXPECT_EQ(g_asserts, 3);
  set_platform_assert_hook(nullptr);
}

TEST(StandardDirs, HomeAndTemporary) {
  EnvGuard env;
  env.Set("HOME", "/home/bob");
  EXPECT_EQ(GetHomeDirectory(), "/home/bob");
  env.Set("HOME", nullptr);
  EXPECT_FALSE(GetHomeDirectory().empty());  // the account's folder
  const struct {
    const char* tmpdir;
    const char* dir;
  } rows[] = {
      {"/var/tmp", "/var/tmp/"}, {"/scratch/", "/scratch/"}, {"", "/tmp/"}, {"relative", "/tmp/"}, {nullptr, "/tmp/"}};
  for (const auto& r : rows) {
    env.Set("TMPDIR", r.tmpdir);
    EXPECT_EQ(GetTempDirectory(), r.dir);
  }
}
