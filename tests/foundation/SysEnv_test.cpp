// Limits, environment and process information.
#include "foundation/SysEnv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Runs raise_open_file_limit in a child whose limits are (soft, hard) first:
// changing the hard limit cannot be undone in the test process. The child's
// exit code: 0 when the result and the new soft limit equal `expected`, 1 when
// they differ, 2 when the starting limits could not be set.
int raise_in_child(rlim_t soft, rlim_t hard, int64_t expected) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl = {soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    int64_t got = raise_open_file_limit();
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(1);
    _exit(got == expected && static_cast<int64_t>(rl.rlim_cur) == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

TEST(SysEnv, OpenFileLimitRisesToTheHardLimitButAtMost8192) {
  struct Case {
    rlim_t soft, hard;
    int64_t expected;
  };
  const Case cases[] = {{256, 10240, 8192}, {256, 1000, 1000}, {8192, 8192, 8192}};
  for (const Case& c : cases) {
    int rc = raise_in_child(c.soft, c.hard, c.expected);
    if (rc == 2) {
      // Raising a hard limit needs privileges this run does not have.
      printf("skipped hard limit %llu: cannot be set here\n", static_cast<unsigned long long>(c.hard));
      continue;
    }
    EXPECT_EQ(rc, 0) << c.hard;
  }
}

TEST(SysEnv, FileSizeLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit rl = {1 << 20, saved.rlim_max};
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rl.rlim_cur) rl.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
  EXPECT_EQ(get_max_file_size(), static_cast<int64_t>(rl.rlim_cur));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(get_max_file_size(), INT64_MAX);
  }
}

TEST(SysEnv, EnvironmentAndFixedTexts) {
  setenv("QV_SYSENV_TEST", "value", 1);
  EXPECT_EQ(get_env("QV_SYSENV_TEST"), "value");
  unsetenv("QV_SYSENV_TEST");
  EXPECT_EQ(get_env("QV_SYSENV_TEST"), "");
  EXPECT_STREQ(get_system_language(), "en");
  EXPECT_STREQ(get_system_country(), "us");
  char name[3];
  get_default_folder_name(name, sizeof name);
  EXPECT_STREQ(name, "Sy");
}

TEST(SysEnv, ProcessPaths) {
  char* cwd = get_current_directory();
  ASSERT_NE(cwd, nullptr);
  char expected[PATH_MAX];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  EXPECT_STREQ(cwd, expected);
  free(cwd);

  char path[PATH_MAX];
  size_t n = get_executable_path(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(path), n);
  EXPECT_EQ(access(path, X_OK), 0);

  char small[8];
  errno = 0;
  EXPECT_EQ(get_executable_path(nullptr, small, sizeof small), sizeof small - 1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(strncmp(small, path, sizeof small - 1), 0);

  errno = 0;
  int module = 0;
  EXPECT_EQ(get_executable_path(&module, path, sizeof path), 0u);
  EXPECT_EQ(errno, ENOSYS);

  char text[8];
  strerror_copy(ENOENT, text, sizeof text);
  EXPECT_EQ(strncmp(text, strerror(ENOENT), sizeof text - 1), 0);
  EXPECT_EQ(strlen(text), sizeof text - 1);
}
