// The toolkit tests' session bus, and the check that nothing it started
// outlives it: the program that ctest starts adopts every orphan below it
// (a child subreaper), runs the tests again under dbus-run-session, and
// returns only once the whole tree has ended. A process left running would
// hold the test's output open, and ctest would wait for it until its
// time-out.
#include "tests/gtk/session_bus_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr std::chrono::seconds kEndBound{30};

// The parent of every running process now, from /proc; a zombie has
// stopped running and waits only to be reaped.
std::map<pid_t, pid_t> running_parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    // Read through stdio, which gives "" for a process that ended since the
    // listing (a stream's buffer throws on that ESRCH).
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (state != 'Z' && state != 'X') out[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
  }
  closedir(d);
  return out;
}

std::vector<pid_t> running_below(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, parent] : running_parents()) children.emplace(parent, pid);
  std::vector<pid_t> out;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    pid_t p = next.back();
    next.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return out;
}

std::string command_of(pid_t pid) {
  std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line)
    if (c == '\0') c = ' ';
  return line.empty() ? "?" : line;
}

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// True once no process below this one runs; false (each named, then killed
// and reaped) when some still do after the bound.
bool await_tree_end() {
  const auto limit = std::chrono::steady_clock::now() + kEndBound;
  for (;;) {
    reap_children();
    std::vector<pid_t> left = running_below(getpid());
    if (left.empty()) {
      // Those that ended since the reaping above.
      reap_children();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) {
      for (pid_t p : left)
        fprintf(stderr, "gtk tests: process %d (%s) outlived the test's session; killing it\n", static_cast<int>(p),
                command_of(p).c_str());
      // Killed, each ends at once; orphans come to this process to be reaped.
      for (;;) {
        reap_children();
        std::vector<pid_t> rest = running_below(getpid());
        if (rest.empty()) break;
        for (pid_t p : rest) kill(p, SIGKILL);
        usleep(1000);
      }
      return false;
    }
    // They end within moments of the session's bus; looked at again soon.
    usleep(10000);
  }
}

// A bus configuration as the standard session's, with its service files but
// the accessibility bus's: no test reads the windows through it, and its
// launcher and registry, started in a session, kept running after it.
bool write_bus_config(const TempDir& dir) {
  const std::string services = dir / "services";
  if (mkdir(services.c_str(), 0700) != 0) return false;
  std::vector<std::string> from;
  const char* data_home = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (data_home && *data_home)
    from.push_back(data_home);
  else if (home && *home)
    from.push_back(std::string(home) + "/.local/share");
  const char* data_dirs = getenv("XDG_DATA_DIRS");
  std::stringstream list(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(list, d, ':');)
    if (!d.empty()) from.push_back(d);
  from.push_back("/usr/share");
  std::set<std::string> taken;
  for (const std::string& base : from) {
    const std::string folder = base + "/dbus-1/services";
    DIR* d = opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() < 8 || file.compare(file.size() - 8, 8, ".service") != 0 || !taken.insert(file).second) continue;
      std::ifstream in(folder + "/" + file);
      bool accessibility = false;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("Name=org.a11y.", 0) == 0) accessibility = true;
      if (!accessibility) symlink((folder + "/" + file).c_str(), (services + "/" + file).c_str());
    }
    closedir(d);
  }
  std::ofstream out(dir / "session.conf");
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <keep_umask/>\n"
         "  <listen>unix:tmpdir=/tmp</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>"
      << services
      << "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  return static_cast<bool>(out.flush());
}

}  // namespace

int RunInOwnSession(const std::vector<std::string>& args) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempDir dir;
  const std::string runtime = dir / "runtime";
  const std::string config = "--config-file=" + (dir / "session.conf");
  const bool own_runtime = dir.ok() && mkdir(runtime.c_str(), 0700) == 0;
  const bool own_config = dir.ok() && write_bus_config(dir);
  if (!own_config)
    fprintf(stderr, "gtk tests: the session bus's configuration could not be written; using the standard one\n");
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    setenv("QV_GTK_TEST_IN_SESSION", "1", 1);
    // Parallel sessions share no runtime path (sockets, caches).
    if (own_runtime) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("dbus-run-session")};
    if (own_config) argv.push_back(const_cast<char*>(config.c_str()));
    argv.push_back(const_cast<char*>("--"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "gtk tests: no dbus-run-session (%s); running without a session bus\n", strerror(errno));
    std::vector<char*> self;
    for (const std::string& a : args) self.push_back(const_cast<char*>(a.c_str()));
    self.push_back(nullptr);
    execv("/proc/self/exe", self.data());
    _exit(127);
  }
  if (child < 0) {
    fprintf(stderr, "gtk tests: cannot start the session: %s\n", strerror(errno));
    return 1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (!WIFEXITED(status))
    fprintf(stderr, "gtk tests: the session ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (!await_tree_end()) result = 1;
  return result;
}
