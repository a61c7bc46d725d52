// The daemon from the outside: the real qvsync binary started with a
// configuration file, its state files, its shutdown on SIGTERM, the
// single-instance lock, the errors a user sees on the console, and the state
// files surviving SIGKILL at random moments.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/daemon/daemon_support.h"

namespace {

// Two runs on one storage folder: the first makes its state from nothing, and the second must load
// what the first saved. That is why only the second run expects the "Loading config file" line.
TEST_F(DaemonTest, RunsKeepsItsStateAndStopsOnSigterm) {
  WriteConfig();
  for (int run = 0; run < 2; run++) {
    // The log's length before this run. Searches from here skip the earlier run's lines, since
    // every run appends to the same sync.log.
    size_t log_start = Log().size();
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up", log_start)) << d.Stderr();

    // The pid file holds exactly the running process's pid followed by a newline.
    EXPECT_EQ(read_file(storage + "/sync.pid"), std::to_string(d.pid()) + "\n");
    BencEntity settings;
    EXPECT_TRUE(load_state(storage + "/settings.dat", &settings));
    // The web port may come after the core.
    std::string port;
    // Polls until http.port is non-empty, keeping the last read in port. The stderr check below
    // needs that port to build the expected address.
    EXPECT_TRUE(eventually([&] { return !(port = read_file(storage + "/http.port")).empty(); }, 20));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0) << d.Stderr();
    // Standard error tells, once, where the page is.
    const std::string err = d.Stderr();
    EXPECT_NE(err.find("The web interface is at http://127.0.0.1:" + port + "/gui/\n"), std::string::npos) << err;
    // find and rfind give the same position only when the text occurs once. The check above
    // already rules out its absence, where both would be npos.
    EXPECT_EQ(err.find("The web interface is at"), err.rfind("The web interface is at")) << err;

    // The whole log of the ended run.
    const std::string log = Log();
    // The log opens with the UTF-8 byte order mark: compare returns 0 only when the first three
    // bytes are exactly those.
    EXPECT_EQ(log.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(log.find("version: 2.3.7"), std::string::npos);
    // The start-up says whether this system can make IPv6 sockets.
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe >= 0) close(probe);
    // The expectation follows the machine, not a fixed assumption: the test's own IPv6 socket
    // attempt decides whether the line must be there.
    EXPECT_EQ(contains(log, "IPv6 is installed"), probe >= 0);
    if (run == 1) {
      EXPECT_NE(log.find("Loading config file version 2.3.7", log_start), std::string::npos);
    }
    // Looked for only in this run's part of the log, so the first run's line cannot satisfy the
    // second run's check.
    EXPECT_NE(log.find("Received shutdown request via signal 15", log_start), std::string::npos);
    BencEntity state;
    // Read after the process ended, so this is what the orderly stop left on disk.
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
    EXPECT_EQ(text_of(state, "version"), "2.3.7");
    EXPECT_EQ(text_of(state, "device"), "d1");
  }
}

// Waits only until sync.dat first appears, then kills at once, so the file cannot come from any
// later save.
TEST_F(DaemonTest, TheFirstStateFileCarriesTheConfiguredDeviceName) {
  WriteConfig();
  Daemon d(dir, {"--config", conf});
  ASSERT_TRUE(wait_for_file(storage + "/sync.dat")) << d.Stderr();
  // Killed before any later save: what is there is the first start's file.
  d.Signal(SIGKILL);
  // A process ended by a signal is reported as 128 plus the signal's number.
  ASSERT_EQ(d.Wait(10), 128 + SIGKILL);
  BencEntity state;
  ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
  EXPECT_EQ(text_of(state, "device"), "d1");
}

TEST_F(DaemonTest, ASecondInstanceOnTheSameStorageStops) {
  WriteConfig();
  Daemon first(dir, {"--config", conf});
  ASSERT_TRUE(WaitForLog("Core is up")) << first.Stderr();
  // Started while the first still holds the storage folder's lock. It must exit with 1 and name
  // the first daemon's pid.
  Daemon second(dir, {"--config", conf});
  EXPECT_EQ(second.Wait(20), 1);
  EXPECT_NE(second.Stderr().find("Can't lock pid file. It seems Corvenloft Sync is already "
                                 "running with pid " +
                                 std::to_string(first.pid())),
            std::string::npos)
      << second.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10), 0);
}

TEST_F(DaemonTest, OwnPidFilesStillAllowOneDaemonPerStorageFolder) {
  // Three starts at once on one storage folder, each with its own pid file.
  std::vector<std::unique_ptr<Daemon>> daemons;
  // Each start gets its own configuration and pid file, so only the storage folder is shared. conf
  // is reassigned because WriteConfig writes to whatever conf names.
  for (int i = 0; i < 3; i++) {
    std::string own = dir / ("own" + std::to_string(i) + ".conf");
    conf = own;
    WriteConfig(", \"pid_file\": \"" + dir / ("own" + std::to_string(i) + ".pid") + "\"");
    // All three are launched without waiting in between, so they race for the storage folder.
    daemons.push_back(std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", own}));
  }
  // Two give up with the lock's text; one runs on.
  std::vector<Daemon*> running;
  int refused = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass recounts from scratch. Wait(0) returns at once, with -1 while the process still
  // runs. The loop ends once two have exited, or after 20 seconds.
  while (refused < 2 && std::chrono::steady_clock::now() < deadline) {
    refused = 0;
    running.clear();
    for (auto& d : daemons) {
      int code = d->Wait(0);
      if (code == -1) {
        running.push_back(d.get());
        continue;
      }
      EXPECT_EQ(code, 1) << d->Stderr();
      EXPECT_TRUE(contains(d->Stderr(), "Can't lock pid file. It seems Corvenloft Sync is already running"))
          << d->Stderr();
      refused++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly two refused and one survivor. If three were refused, or only one, the lock would be
  // wrong either way.
  ASSERT_EQ(refused, 2);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(WaitForLog("Core is up")) << running[0]->Stderr();
  running[0]->Signal(SIGTERM);
  EXPECT_EQ(running[0]->Wait(10), 0);
  // After the survivor's orderly stop both state files load, so the refused starts left them
  // intact.
  BencEntity state;
  EXPECT_TRUE(load_state(storage + "/settings.dat", &state));
  EXPECT_TRUE(load_state(storage + "/sync.dat", &state));
}

TEST_F(DaemonTest, StartErrorsReachTheConsole) {
  struct Case {
    std::string config;  // "" for none
    std::vector<std::string> args;
    int code;
    std::string text;
    // Which stream must hold text: stdout for the help output, stderr for the errors.
    bool on_stdout;
  };
  const std::string base = "\"storage_path\": \"" + storage + "\"";
  // Every case must end before the core comes up. In these cases, exit code 1 is expected for
  // configuration and start-up errors and 2 for bad command-line use.
  const Case cases[] = {
      {"{" + base + ", \"agree_to_EULA\": \"yes\", \"listen\": \"127.0.0.1:1\"}",
       {},
       1,
       "Error while parsing config file: Invalid key context: 'listen' must be in webui config "
       "section",
       false},
      {"{" + base + "}", {}, 1, "In order to proceed, you must agree to the terms of the Sync EULA; see ", false},
      {"{" + base + ", \"agree_to_EULA\": \"yes\", \"external_port\": 80}",
       {},
       1,
       "Invalid value '80' for key 'external_port'",
       false},
      {"{" + base + ", \"agree_to_EULA\": \"yes\", \"webui\": {\"listen\": \"127.0.0.1:99999\"}}",
       {},
       1,
       "Error while parsing config file: Invalid value '127.0.0.1:99999' for key 'listen'",
       false},
      {"{" + base + ",\n  \"agree_to_EULA\" \"yes\"}", {}, 1, " (line 2, column ", false},
      {"", {"--config"}, 2, "Specify config file name.", false},
      {"", {"--help"}, 2, "--config", true},
      // The identity run with no name makes none and starts nothing.
      {"{" + base + ", \"agree_to_EULA\": \"yes\"}", {"--identity"}, 1, "Failed to create identity: ", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With a configuration, "--config conf" is put before the case's own arguments. Without one,
    // the arguments are used as given.
    if (!c.config.empty()) {
      write_file(conf, c.config);
      args.insert(args.begin(), {"--config", conf});
    }
    const size_t from = Log().size();
    // HOME is pointed at the test's storage folder, so nothing is looked up in the real user's
    // home.
    Daemon d(dir, args, {"HOME=" + storage});
    EXPECT_EQ(d.Wait(20), c.code) << c.config;
    std::string output = c.on_stdout ? d.Stdout() : d.Stderr();
    EXPECT_NE(output.find(c.text), std::string::npos) << c.config << "\n" << output;
    // Checked in the log from this case's start: no case may bring the core up.
    EXPECT_EQ(Log().find("Core is up", from), std::string::npos) << c.config;
  }
}

// "--identity" comes before the terms: a configuration that does not agree
// to them still makes the identity, its master folder and the state, ends
// with 0 and starts nothing.
TEST_F(DaemonTest, TheIdentityRunComesBeforeTheTerms) {
  // No agree_to_EULA key at all, yet the identity run must still succeed.
  write_file(conf, "{\"storage_path\": \"" + storage + "\"" + kLoopbackOnly + "}");
  Daemon d(dir, {"--config", conf, "--identity", "alice"});
  EXPECT_EQ(d.Wait(120), 0) << d.Stderr();
  EXPECT_FALSE(contains(d.Stderr(), "In order to proceed")) << d.Stderr();
  EXPECT_TRUE(contains(Log(), "Identity created: ")) << Log();
  EXPECT_FALSE(contains(Log(), "Core is up"));
  BencEntity state;
  ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
  // The identity is saved as a dictionary of its own inside sync.dat.
  BencEntity* identity = state.find("identity");
  ASSERT_NE(identity, nullptr);
  ASSERT_TRUE(identity->is_dict());
}

TEST_F(DaemonTest, TheStorageFolderIsPrivateToTheUser) {
  write_file(conf, "{\"agree_to_EULA\": \"yes\"" + kLoopbackOnly + "}");

  // Made with mode 0700 when the command line names a new one.
  std::string fresh = dir / "new/storage";
  {
    // The parent "new" does not exist beforehand. The check looks only at the mode of the
    // innermost folder.
    Daemon d(dir, {"--config", conf, "--storage", fresh});
    ASSERT_TRUE(wait_for_text(fresh + "/sync.log", "Core is up")) << d.Stderr();
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, dropping the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0);
  }

  // No home folder and no storage folder named: no fallback anywhere else.
  {
    // The entries starting with "-" take HOME and XDG_DATA_HOME out of the child's environment. No
    // --storage is given either, so no folder is left to fall back on.
    Daemon d(dir, {"--config", conf}, {"-HOME", "-XDG_DATA_HOME"});
    EXPECT_EQ(d.Wait(20), 1);
    EXPECT_NE(d.Stderr().find("No storage folder: neither XDG_DATA_HOME nor HOME is set"), std::string::npos)
        << d.Stderr();
  }

  // Another user's folder is refused (changing the owner needs root).
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  // Gives the storage folder an owner id other than root's, which only root may do.
  ASSERT_EQ(chown(storage.c_str(), 65534, 65534), 0);
  Daemon d(dir, {"--config", conf, "--storage", storage});
  EXPECT_EQ(d.Wait(20), 1);
  EXPECT_NE(d.Stderr().find("Storage folder " + storage + "/ is not owned by the current user"), std::string::npos)
      << d.Stderr();
  struct stat st;
  // The refusal comes before anything is written: not even sync.log exists in the folder.
  EXPECT_NE(stat((storage + "/sync.log").c_str(), &st), 0);
}

// The file sets a download limit of 10, and the command line sets a speed limit of 50. The
// settings saved at exit show which one won.
TEST_F(DaemonTest, CommandLineLimitsComeAfterTheFile) {
  WriteConfig(", \"download_limit\": 10");
  Daemon d(dir, {"--config", conf, "--speed_limit", "50", "--rescan_interval", "900"});
  ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(10), 0);
  BencEntity settings;
  ASSERT_TRUE(load_state(storage + "/settings.dat", &settings));
  struct Case {
    const char* key;
    int64_t value;
  };
  // speed_limit sets both rates to 50, replacing the file's 10. runs_since_born is 1 because this
  // storage folder was new for this run.
  for (Case c : {Case{"max_dl_rate", 50}, Case{"max_ul_rate", 50}, Case{"rate_limit_local_peers", 1},
                 Case{"folder_rescan_interval", 900}, Case{"runs_since_born", 1}, Case{"v", 0x2030007}}) {
    BencEntity* value = settings.find(c.key);
    ASSERT_NE(value, nullptr) << c.key;
    EXPECT_EQ(value->as_int64(), c.value) << c.key;
  }
}

TEST_F(DaemonTest, StateOfEarlierVersionsIsBackedUpOrSkipped) {
  struct Case {
    const char* version;
    const char* log_text;
  };
  const Case cases[] = {
      {"1.4.117", "Loading config file version 1.4.117"},
      {"1.0.89", "Unsupported config file version, skipping it"},
  };
  for (const Case& c : cases) {
    // A fresh storage folder for each case, so the earlier case's upgraded state is gone. conf
    // stays in dir and is rewritten to name the new folder.
    TempDir run;
    storage = run / "storage";
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    WriteConfig();
    std::string version = c.version;
    // A hand-written bencoded dictionary with its keys in sorted order and the version
    // length-prefixed. For example, "1.4.117" becomes "7:1.4.117".
    write_file(storage + "/sync.dat", "d6:device3:old7:version" + std::to_string(version.size()) + ":" + version + "e");
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog(c.log_text)) << c.version << d.Stderr();
    ASSERT_TRUE(WaitForLog("Core is up")) << c.version;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0) << c.version;

    // "sync-v1-<tick>.backup" beside the state for any state of version 1.x,
    // read or skipped.
    bool backup = false;
    if (DIR* folder = opendir(storage.c_str())) {
      while (dirent* e = readdir(folder)) {
        std::string name = e->d_name;
        // "sync-v1-" is 8 characters and ".backup" is 7, so a length over 15 demands at least one
        // character between them.
        if (name.rfind("sync-v1-", 0) == 0 && name.size() > 15 && name.compare(name.size() - 7, 7, ".backup") == 0)
          backup = true;
      }
      closedir(folder);
    }
    EXPECT_TRUE(backup) << c.version;
    BencEntity state;
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state)) << c.version;
    // Whether the old state was read or skipped, it is saved back under the current version.
    EXPECT_EQ(text_of(state, "version"), "2.3.7") << c.version;
  }
}

// An entry with only a path: the daemon prints the complaint on stderr and still comes up.
TEST_F(DaemonTest, AFolderWithoutSecretIsReportedAndLeftOut) {
  WriteConfig(", \"shared_folders\": [{\"dir\": \"" + dir.path() + "\"}]");
  Daemon d(dir, {"--config", conf});
  ASSERT_TRUE(WaitForLog("Core is up")) << d.Stderr();
  EXPECT_NE(d.Stderr().find("Shared folder in config must have secret and path!"), std::string::npos) << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10), 0);
}

TEST_F(DaemonTest, StateFilesSurviveSigkillAtRandomMoments) {
  WriteConfig();
  // A fixed seed, so each run of the test repeats the same kill delays.
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  for (int round = 0; round < 50; round++) {
    size_t log_start = Log().size();
    Daemon d(dir, {"--config", conf}, {"QVSYNC_TEST_SAVE_EVERY_TICK=1"});
    ASSERT_TRUE(WaitForLog("Core is up", log_start)) << "round " << round << "\n" << d.Stderr();
    // The first run writes its state file soon after it is up.
    ASSERT_TRUE(wait_for_file(storage + "/sync.dat")) << "round " << round;
    if (round > 0) {
      // The state of the killed run was read back, not started afresh.
      EXPECT_TRUE(WaitForLog("Loading config file version 2.3.7", log_start)) << "round " << round;
    }
    // Between 0 and 1500 ms after the state file exists, so the kills land at different moments of
    // the run's saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    d.Signal(SIGKILL);
    ASSERT_EQ(d.Wait(10), 128 + SIGKILL);

    BencEntity settings;
    // Whatever moment the kill hit, both files must load through the guarded loader (main copy or
    // backup, see load_state), and sync.dat must hold the current version.
    ASSERT_TRUE(load_state(storage + "/settings.dat", &settings)) << "round " << round;
    EXPECT_NE(settings.find("runs_since_born"), nullptr) << "round " << round;
    BencEntity state;
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state)) << "round " << round;
    EXPECT_EQ(text_of(state, "version"), "2.3.7") << "round " << round;
  }
}

}  // namespace
