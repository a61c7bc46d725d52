// Helper programs started with posix_spawnp and an argument vector.
#include "platform/CommandRunner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::atomic<CommandSpawner> g_spawner{nullptr};

bool spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child gets default signal handling and mask, whatever the core set.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Not waited for by the caller; reaped here so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

void set_command_spawner(CommandSpawner spawner) { g_spawner.store(spawner); }

bool RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) return false;
  CommandSpawner spawner = g_spawner.load();
  return spawner ? spawner(argv) : spawn(argv);
}
