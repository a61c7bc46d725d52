// The toolkit tests' main: runs the tests inside a session bus of their own
// (session_bus_support.h) with a display server of their own (Xvfb), drawing in
// software and with the web process sandbox off (test machines may lack user
// namespaces). The tests skip (77) only when no display server can be
// started. Listing the tests needs neither.
#include "tests/gtk/gtk_display_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gtk/session_bus_support.h"

// The toolkit libraries keep caches for the life of the process; they are
// not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

// Starts Xvfb on a free display; its pid, or -1. It ends with this process,
// also when the process is killed.
pid_t start_display() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the display number once it accepts clients; an end of file
  // means it stopped (or was never there).
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> original(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  // Once, inside a session bus of our own, which ends with everything it
  // started before this program does.
  if (!getenv("QV_GTK_TEST_IN_SESSION")) return RunInOwnSession(original);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  pid_t display = start_display();
  if (display < 0) {
    fprintf(stderr, "gtk tests: skipped, no display server could be started (Xvfb)\n");
    return 77;
  }
  int result = 1;
  if (gtk_init_check(nullptr, nullptr)) {
    result = RUN_ALL_TESTS();
  } else {
    fprintf(stderr, "gtk tests: the display server started but GTK cannot open it\n");
  }
  kill(display, SIGTERM);
  waitpid(display, nullptr, 0);
  return result;
}
