// A test node (tests/tools/test_node.cpp) run as a child process: its
// commands go to its input, its printed lines are read back with a bound in
// real time (another process cannot follow this one's clock), and it is
// told to quit, or killed, when it goes. Shared by the two-device tests and
// the benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace nodetest {

// A program of tests/tools, beside the test binaries of the build.
inline std::string tool_binary(const char* name) {
  const char* dir = getenv("QV_TEST_BINARY_DIR");
#ifdef QV_TEST_BINARY_DIR
  if (!dir) dir = QV_TEST_BINARY_DIR;
#endif
  return std::string(dir ? dir : ".") + "/tests/" + name;
}
// The node's binary.
inline std::string node_binary() { return tool_binary("test_node"); }

class NodeProcess {
 public:
  NodeProcess() = default;
  ~NodeProcess() { Stop(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // A command the node runs under (its arguments first, then the node's
  // binary and arguments), e.g. {"netns_run", "--router"}.
  void set_launcher(const std::vector<std::string>& launcher) { launcher_ = launcher; }
  // Another program of tests/tools that speaks the same way (a test tracker).
  void set_binary(const std::string& binary) { binary_ = binary; }

  // Starts the node with these arguments; false when it cannot run.
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all = launcher_;
    all.push_back(binary_.empty() ? node_binary() : binary_);
    all.insert(all.end(), args.begin(), args.end());
    const std::string binary = all[0];
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int err = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
    if (err) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Starts the node and reads its "ready" line: its peer port into *port
  // and its id (hex) into *id when given; false when it did not come up.
  bool StartReady(const std::vector<std::string>& args, int* port, std::string* id = nullptr) {
    if (!Start(args)) return false;
    char id_text[64] = {};
    if (sscanf(WaitFor("ready ").c_str(), "ready port=%d id=%63s", port, id_text) < 1) return false;
    if (!id) return true;
    *id = id_text;
    return !id->empty();
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (to_ >= 0 && write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      close(to_);
      to_ = -1;
    }
  }

  // The first line not yet taken that starts with `prefix`, which is taken
  // (other lines stay for later waits); "" when none comes within the time.
  std::string WaitFor(const std::string& prefix, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t i = 0; i < lines_.size(); i++) {
        if (taken_[i] || lines_[i].compare(0, prefix.size(), prefix) != 0) continue;
        taken_[i] = true;
        return lines_[i];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return "";
    }
  }
  // Sends `command` and waits for its answer line.
  std::string Ask(const std::string& command, const std::string& answer, int timeout_ms = 15000) {
    Send(command);
    return WaitFor(answer, timeout_ms);
  }
  // For a node on the manual clock: ticks a second at a time, up to
  // `seconds`, until a line with the prefix comes.
  std::string TickUntil(const std::string& prefix, int seconds) {
    for (int i = 0; i < seconds; i++) {
      Ask("tick 1", "ticked");
      std::string l = WaitFor(prefix, 300);
      if (!l.empty()) return l;
    }
    return "";
  }
  // Takes every line read so far: later waits see only what comes after.
  void TakeAll() {
    while (ReadSome(0)) {
    }
    taken_.assign(lines_.size(), true);
  }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Asks the node to quit and waits for it (killed after `seconds`); its
  // exit code, 128 + signal when a signal ended it, -1 when none ran.
  int Stop(int seconds = 20) {
    if (pid_ <= 0) return code_;
    Send("quit");
    if (to_ >= 0) close(to_);
    to_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      ReadSome(20);
    }
    while (ReadSome(0)) {
    }
    if (from_ >= 0) close(from_);
    from_ = -1;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  // Ends it at once, as a crash would.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Stop(5);
  }

 private:
  // Reads what is there (waiting at most `ms`); false when nothing came.
  bool ReadSome(int ms) {
    if (from_ < 0) return false;
    struct pollfd p = {from_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, at));
      taken_.push_back(false);
      partial_.erase(0, at + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int code_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  std::vector<std::string> launcher_;
  std::string binary_;
};

// A node of the two-device tests: its process, and the peer port and device
// id its "ready" line reported.
struct LoopbackNode {
  NodeProcess process;
  int port = 0;
  std::string id;
  bool Start(const std::vector<std::string>& args) { return process.StartReady(args, &port, &id); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace nodetest
