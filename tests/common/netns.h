// Runs this test binary once more inside the namespaces of tests/netns_run
// (its mode arguments, e.g. "--veth"), with only the tests the filter names,
// disabled ones included: the namespace cases of a test are disabled in the
// ordinary run and run there.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// The run's exit code: 0 when the cases passed, 77 when no namespace could
// be made here, -1 when it could not run.
inline int rerun_in_namespace(const std::vector<std::string>& mode, const std::string& filter) {
  const char* dir = getenv("QV_TEST_BINARY_DIR");
#ifdef QV_TEST_BINARY_DIR
  if (!dir) dir = QV_TEST_BINARY_DIR;
#endif
  std::string runner = std::string(dir ? dir : ".") + "/tests/netns_run";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::vector<std::string> all = {runner};
  all.insert(all.end(), mode.begin(), mode.end());
  all.insert(all.end(), {self, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"});
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
