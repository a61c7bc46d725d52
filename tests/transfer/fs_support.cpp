// Small file helpers and the unprivileged run for the file-layer tests.
#include "tests/transfer/fs_support.h"

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

void WriteText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as "<missing>" instead of failing the test, so an expected
  // content simply does not match.
  if (!in.good()) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits; with lstat a link reports its own mode, not its target's.
  return static_cast<int>(st.st_mode & 07777);
}

bool SetAttr(const std::string& path, const std::string& name, const std::string& value) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string GetAttr(const std::string& path, const std::string& name) {
  char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

int RunUnprivileged(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first because once the user is no longer root, setgid would be refused; exit
    // code 100 reports that the switch failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 101.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}
