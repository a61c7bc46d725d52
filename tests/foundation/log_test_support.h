// Helpers for the tests of logging, journals and archives: a temporary folder
// removed with its contents, whole-file reading, and the restoration of the
// process-wide log state between tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/qvlog.h"

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qvlogtest.XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() { remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }

 private:
  static void remove_tree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          remove_tree(child);
        else
          unlink(child.c_str());
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Output of a shell command (its exit status in *status).
inline std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Each test gets a storage folder of its own, debug options with a known log
// mask, and leaves the main log closed and the settings at their defaults.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugOptions::create();
    DebugOptions::get()->set_verbose(false);
    DebugOptions::get()->set_features_mask(0);
    DebugLogging.store(false);
    foundation_settings::set_storage_folder(dir.path().c_str());
  }
  void TearDown() override {
    log_wait_archivers();
    log_close();
    DebugOptions::get()->set_verbose(false);
    DebugLogging.store(false);
    foundation_settings::set_log_ttl_days(7);
    foundation_settings::set_log_size_mb(100);
    foundation_settings::set_log_date(true);
    foundation_settings::set_enable_journaling(true);
    foundation_settings::set_sync_max_time_diff(600);
    foundation_settings::set_storage_folder("");
  }
  TempDir dir;
};
