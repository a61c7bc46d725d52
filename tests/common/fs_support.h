// Shared fixtures of the file-layer tests (the plain layer in the foundation
// and the folder-aware one in transfer): a fresh scratch folder per test,
// small file helpers, the file layer's saved mask restored, and running a
// check as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "foundation/FileUtil.h"
#include "tests/common/temp_dir.h"

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  // root_ + "/" + name
  std::string P(const std::string& name) const { return scratch_ / name; }

  TempDir scratch_;
  std::string root_ = scratch_.path();
};

// Restores the process mask and the layer's saved mask after a test.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(umask(m)) { save_umask(); }
  ~UmaskScope() {
    umask(old);
    save_umask();
  }
  mode_t old;
};

// Writes `content` to `path` (replacing it); fails the test when it cannot.
inline void WriteText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

// The whole content of `path`, or "<missing>".
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits of `path` (lstat), or -1.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the extended attribute `name` of `path` (not following a link).
inline bool SetAttr(const std::string& path, const std::string& name, const std::string& value) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// The attribute's value, or "<none>".
inline std::string GetAttr(const std::string& path, const std::string& name) {
  char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Runs `check` in a forked child, as user and group 65534 when the tests run
// as root, and returns its exit code (0: passed; -1: no child could be made).
// The scratch folder must be open to that user (chmod 0755).
inline int RunUnprivileged(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}
