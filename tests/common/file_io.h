// Whole-file reading and writing for tests that check what the code under test
// left on disk, and the output of a shell command.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

// The file's bytes, or `if_missing` when it cannot be opened (tests that must
// tell an empty file from a missing one pass a marker).
inline std::string read_file(const std::string& path, const std::string& if_missing = "") {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return if_missing;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Replaces the file's content; a file that cannot be created fails the test.
inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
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
