// The core main in process: started the way the desktop shell starts it (on
// a thread of its own, signalling when it is up), in a forked child so that
// its process-wide state and its never-ending loop stay there. The child
// checks what start-up has made and reports through its exit code.
#include "startup/wndmain.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "net/BandwidthChannel.h"
#include "net/network.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_support.h"

namespace {

struct CoreRun {
  std::string conf;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  int done = 0;
};

void* run_core(void* arg) {
  CoreRun* run = static_cast<CoreRun*>(arg);
  const char* argv[] = {"qvsync", "--config", run->conf.c_str(), nullptr};
  CoreStartSignal signal{&run->mutex, &run->condition, &run->done};
  int code = CoreMain(3, argv, &signal);
  // Only a failed start returns.
  _exit(10 + code);
}

// Exit codes of the child.
enum : int { kUp = 0, kNotLinked = 1, kBadCount = 2, kNotUp = 3 };

int start_and_check(const std::string& conf) {
  CoreRun run;
  run.conf = conf;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_core, &run) != 0) return kNotUp;
  pthread_mutex_lock(&run.mutex);
  while (run.done == 0) pthread_cond_wait(&run.condition, &run.mutex);
  pthread_mutex_unlock(&run.mutex);

  const GlobalBandwidthChannels& g = global_bandwidth_channels();
  NetworkLock lock;
  for (BandwidthChannel* c : {g.global, g.peers, g.internet_tcp}) {
    if (!c) return kNotLinked;
    bool found = false;
    for (BandwidthChannel* l = BandwidthChannel::list_head(); l; l = l->next) found |= l == c;
    if (!found) return kNotLinked;
    if (c->ref_count.load() != 1 || c->send_used || c->receive_used || c->total) return kBadCount;
  }
  return kUp;
}

}  // namespace

TEST(CoreMain, StartUpLinksTheThreeGlobalBandwidthChannels) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string storage = dir / "storage";
  ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
  std::string conf = dir / "t.conf";
  write_file(conf, daemon_config(storage));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(start_and_check(conf));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by a signal";
  EXPECT_EQ(WEXITSTATUS(status), kUp) << "1: a channel not linked, 2: wrong counts, 3: no start, 1x: failed start";
}
