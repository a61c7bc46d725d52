// Shared fixtures of the file-layer tests: a fresh scratch folder per test,
// small file helpers, and running a check as an unprivileged user.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  // root_ + "/" + name
  std::string P(const std::string& name) const { return scratch_ / name; }

  TempDir scratch_;
  std::string root_ = scratch_.path();
};

// Writes `content` to `path` (replacing it); fails the test when it cannot.
void WriteText(const std::string& path, const std::string& content);
// The whole content of `path`, or "<missing>".
std::string ReadText(const std::string& path);
// The permission bits of `path` (lstat), or -1.
int ModeOf(const std::string& path);
// Sets the extended attribute `name` of `path` (not following a link).
bool SetAttr(const std::string& path, const std::string& name, const std::string& value);
// The attribute's value, or "<none>".
std::string GetAttr(const std::string& path, const std::string& name);

// Runs `check` in a forked child, as user and group 65534 when the tests run
// as root, and returns its exit code (0: passed; -1: no child could be made).
// The scratch folder must be open to that user (chmod 0755).
int RunUnprivileged(const std::function<int()>& check);
