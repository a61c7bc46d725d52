// The crash reporter: the arguments a record may name, and records written
// by a forked child that dies of a fatal signal (raised, a real fault, an
// abort): the parameters, the log ring with the last callback, mode 0600,
// the process still ending by the signal, and no secret in the record.
#include "startup/CrashReporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/MemLog.h"
#include "foundation/qvlog.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

const char kSecret[] = "AQ3RYQ6SECRETKEYDONOTLOG";
const char kPassword[] = "hunter2-in-the-args";

qstring args_text(std::vector<const char*> args) {
  args.insert(args.begin(), "qvsync");
  return CrashArgumentsText(static_cast<int>(args.size()), args.data());
}

TEST(CrashReporter, OnlyListedOptionsAndNumericValuesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--storage", "/home/me/.qv", "--debug"}, "--storage --debug"},
      {{"--testfolder", "/srv/f", "--testsecret", kSecret}, "--testfolder"},
      {{"qvsync://KEYINALINK", "--config", "/etc/qv.conf"}, "--config"},
      {{"--speed_limit", "100", "--rescan_interval", "5m"}, "--speed_limit 100 --rescan_interval"},
      {{"--STORAGE", "/x", "--webui.password", kPassword, "--password", kPassword}, "--storage"},
      {{"--speed_limit", "1", kSecret}, "--speed_limit 1"},
  };
  for (const Case& c : cases) {
    qstring text = args_text(c.args);
    EXPECT_EQ(text, c.text) << c.args.size();
  }
}

struct Probe : SyncCoreListener {};

// The fatal signals back to their default actions in a child (the
// sanitizers of a test build install their own).
void default_actions() {
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
}

// Forks a child that sets up the ring and the reporter with secrets on its
// command line, names a last callback and then runs `crash`; the signal
// the child died of, or -100 less its exit code.
int crash_in_child(const std::string& folder, void (*crash)(), void (*before)() = default_actions) {
  pid_t pid = fork();
  if (pid == 0) {
    before();
    static char ring[1024];
    mem_log_init(ring, sizeof ring);
    const char* argv[] = {"qvsync",       "qvsync://LINKKEY" /* a plain argument */,
                          "--storage",    folder.c_str(),
                          "--testsecret", kSecret,
                          "--password",   kPassword};
    InstallCrashReporter(8, argv, false);
    SetCrashRecordFolder(folder.c_str());
    mem_log_line("a line before the crash");
    Probe probe;
    ListenerRegistry<SyncCoreListener> list;
    list.Add(&probe, "crashprobe");
    list.Deliver([](SyncCoreListener*) {});
    crash();
    _exit(3);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -100 - WEXITSTATUS(status);
}

TEST(CrashReporter, AFatalSignalWritesTheRecordAndEndsTheProcessBySignal) {
  struct Case {
    const char* name;
    int signal_number;
    void (*crash)();
  };
  const Case cases[] = {
      {"raised SIGSEGV", SIGSEGV, [] { raise(SIGSEGV); }},
      {"raised SIGBUS", SIGBUS, [] { raise(SIGBUS); }},
      {"raised SIGILL", SIGILL, [] { raise(SIGILL); }},
      {"raised SIGFPE", SIGFPE, [] { raise(SIGFPE); }},
      {"abort", SIGABRT, [] { abort(); }},
      {"a write to a read-only page", SIGSEGV,
       [] {
         void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile char*>(page) = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(crash_in_child(dir.path(), c.crash), c.signal_number);
    std::vector<std::string> names = dir.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size() - names[0].rfind(".crash"), 6u) << names[0];
    struct stat st;
    ASSERT_EQ(stat((dir / names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string record = read_file(dir / names[0]);
    for (const char* part :
         {"ProductName: Corvenloft Sync\n", "Version: 1.0.0.0\n", "QVVERSION: 33751047\n", "QVARGS: --storage\n",
          "QVNOGUI: 1\n", "QVPATH: /", "a line before the crash\n", "Last used callback is 'crashprobe' 0x"})
      EXPECT_NE(record.find(part), std::string::npos) << part << "\n" << record;
    EXPECT_NE(record.find("Signal: " + std::to_string(c.signal_number) + "\n"), std::string::npos);
    for (const char* secret : {kSecret, kPassword, "LINKKEY"})
      EXPECT_EQ(record.find(secret), std::string::npos) << secret;
  }
}

TEST(CrashReporter, TheHandlerThereBeforeRunsAfterTheRecord) {
  TempDir dir;
  const int got = crash_in_child(
      dir.path(), [] { raise(SIGFPE); },
      [] {
        default_actions();
        signal(SIGFPE, [](int) { _exit(42); });
      });
  EXPECT_EQ(got, -100 - 42);
  ASSERT_EQ(dir.names().size(), 1u);
  EXPECT_NE(read_file(dir / dir.names()[0]).find("Signal: 8\n"), std::string::npos);
}

TEST(CrashReporter, NothingIsWrittenBeforeAFolderIsSet) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    default_actions();
    // A record made from an empty folder name would land here.
    if (chdir(dir.path().c_str()) != 0) _exit(5);
    const char* argv[] = {"qvsync"};
    InstallCrashReporter(1, argv, true);
    if (!CrashRecordPath().empty()) _exit(4);
    raise(SIGSEGV);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
