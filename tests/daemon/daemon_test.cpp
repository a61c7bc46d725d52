// The daemon from the outside: the real qvsync binary started with a
// configuration file, its state files, its shutdown on SIGTERM, the
// single-instance lock, the errors a user sees on the console, and the state
// files surviving SIGKILL at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

const std::string kBinary = std::string(QV_TEST_BINARY_DIR) + "/qvsync";

// One run of the binary, its output kept in files of the test's folder.
class Daemon {
 public:
  Daemon(const TempDir& dir, std::vector<std::string> args,
         std::vector<std::string> env = {}) {
    static int runs = 0;
    std::string tag = std::to_string(runs++);
    out_path_ = dir / ("stdout." + tag);
    err_path_ = dir / ("stderr." + tag);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(out_path_.c_str(), "w", stdout);
      FILE* err = freopen(err_path_.c_str(), "w", stderr);
      if (!out || !err) _exit(120);
      // "NAME=value" sets a variable, "-NAME" removes it.
      for (const std::string& e : env) {
        if (e[0] == '-')
          unsetenv(e.c_str() + 1);
        else
          putenv(strdup(e.c_str()));
      }
      std::vector<char*> argv;
      argv.push_back(strdup(kBinary.c_str()));
      for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int signal_number) { kill(pid_, signal_number); }

  // Waits for the process to end; -1 when it is still running after the
  // time-out, else its exit code (128 + signal when a signal ended it).
  int Wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string Stdout() const { return read_file(out_path_); }
  std::string Stderr() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_path_;
  std::string err_path_;
};

// Polls until the file holds the text at or after `from`; false after the
// time-out.
bool wait_for_text(const std::string& path, const std::string& text, size_t from = 0,
                   int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string content = read_file(path);
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_file(const std::string& path, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A state file through the guarded loader, as the daemon reads it.
bool load_state(const std::string& path, BencEntity* value) {
  value->free();
  int code = BencEntity::load_file(value, path.c_str());
  return (code == GUARDED_LOADED || code == GUARDED_LOADED_BACKUP) && value->is_dict();
}

std::string text_of(BencEntity& dict, const char* key) {
  size_t n = 0;
  const char* p = dict.get_bytes(key, &n);
  return p ? std::string(p, n) : std::string("<none>");
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(kBinary.c_str(), X_OK), 0) << kBinary;
    storage = dir / "storage";
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    conf = dir / "t.conf";
  }
  // A configuration with the storage folder, the terms agreed and the
  // device name, plus `extra` members.
  void WriteConfig(const std::string& extra = "") {
    write_file(conf, "{\"storage_path\": \"" + storage +
                         "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"d1\"" + extra + "}");
  }
  std::string Log() const { return read_file(storage + "/sync.log"); }

  TempDir dir;
  std::string storage;
  std::string conf;
};

TEST_F(DaemonTest, RunsKeepsItsStateAndStopsOnSigterm) {
  WriteConfig();
  for (int run = 0; run < 2; run++) {
    size_t log_start = Log().size();
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up", log_start)) << d.Stderr();

    std::string log = Log();
    EXPECT_EQ(log.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(log.find("version: 2.3.7"), std::string::npos);
    EXPECT_EQ(read_file(storage + "/sync.pid"), std::to_string(d.pid()) + "\n");
    BencEntity settings;
    EXPECT_TRUE(load_state(storage + "/settings.dat", &settings));
    if (run == 1) {
      EXPECT_TRUE(wait_for_text(storage + "/sync.log", "Loading config file version 2.3.7",
                                log_start));
    }

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0) << d.Stderr();
    log = Log();
    EXPECT_NE(log.find("Received shutdown request via signal 15", log_start), std::string::npos);
    BencEntity state;
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
    EXPECT_EQ(text_of(state, "version"), "2.3.7");
    EXPECT_EQ(text_of(state, "device"), "d1");
  }
}

TEST_F(DaemonTest, TheFirstStateFileCarriesTheConfiguredDeviceName) {
  WriteConfig();
  Daemon d(dir, {"--config", conf});
  ASSERT_TRUE(wait_for_file(storage + "/sync.dat")) << d.Stderr();
  // Killed before any later save: what is there is the first start's file.
  d.Signal(SIGKILL);
  ASSERT_EQ(d.Wait(10), 128 + SIGKILL);
  BencEntity state;
  ASSERT_TRUE(load_state(storage + "/sync.dat", &state));
  EXPECT_EQ(text_of(state, "device"), "d1");
}

TEST_F(DaemonTest, ASecondInstanceOnTheSameStorageStops) {
  WriteConfig();
  Daemon first(dir, {"--config", conf});
  ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up")) << first.Stderr();
  Daemon second(dir, {"--config", conf});
  EXPECT_EQ(second.Wait(20), 1);
  EXPECT_NE(second.Stderr().find("Can't lock pid file. It seems Corvenloft Sync is already "
                                 "running with pid " + std::to_string(first.pid())),
            std::string::npos)
      << second.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10), 0);
}

TEST_F(DaemonTest, StartErrorsReachTheConsole) {
  struct Case {
    std::string config;  // "" for none
    std::vector<std::string> args;
    int code;
    std::string text;
    bool on_stdout;
  };
  const std::string base = "\"storage_path\": \"" + storage + "\"";
  const Case cases[] = {
      {"{" + base + ", \"agree_to_EULA\": \"yes\", \"listen\": \"127.0.0.1:1\"}", {}, 1,
       "Error while parsing config file: Invalid key context: 'listen' must be in webui config "
       "section",
       false},
      {"{" + base + "}", {}, 1,
       "In order to proceed, you must agree to the terms of the Sync EULA; see ", false},
      {"{" + base + ", \"agree_to_EULA\": \"yes\", \"external_port\": 80}", {}, 1,
       "Invalid value '80' for key 'external_port'", false},
      {"", {"--config"}, 2, "Specify config file name.", false},
      {"", {"--help"}, 2, "--config", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (!c.config.empty()) {
      write_file(conf, c.config);
      args = {"--config", conf};
    }
    Daemon d(dir, args, {"HOME=" + storage});
    EXPECT_EQ(d.Wait(20), c.code) << c.config;
    std::string output = c.on_stdout ? d.Stdout() : d.Stderr();
    EXPECT_NE(output.find(c.text), std::string::npos) << c.config << "\n" << output;
  }
}

TEST_F(DaemonTest, TheStorageFolderIsPrivateToTheUser) {
  write_file(conf, R"({"agree_to_EULA": "yes"})");

  // Made with mode 0700 when the command line names a new one.
  std::string fresh = dir / "new/storage";
  {
    Daemon d(dir, {"--config", conf, "--storage", fresh});
    ASSERT_TRUE(wait_for_text(fresh + "/sync.log", "Core is up")) << d.Stderr();
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0);
  }

  // No home folder and no storage folder named: no fallback anywhere else.
  {
    Daemon d(dir, {"--config", conf}, {"-HOME", "-XDG_DATA_HOME"});
    EXPECT_EQ(d.Wait(20), 1);
    EXPECT_NE(d.Stderr().find("No storage folder: neither XDG_DATA_HOME nor HOME is set"),
              std::string::npos)
        << d.Stderr();
  }

  // Another user's folder is refused (changing the owner needs root).
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(chown(storage.c_str(), 65534, 65534), 0);
  Daemon d(dir, {"--config", conf, "--storage", storage});
  EXPECT_EQ(d.Wait(20), 1);
  EXPECT_NE(d.Stderr().find("Storage folder " + storage + "/ is not owned by the current user"),
            std::string::npos)
      << d.Stderr();
  struct stat st;
  EXPECT_NE(stat((storage + "/sync.log").c_str(), &st), 0);
}

TEST_F(DaemonTest, CommandLineLimitsComeAfterTheFile) {
  WriteConfig(", \"download_limit\": 10");
  Daemon d(dir, {"--config", conf, "--speed_limit", "50", "--rescan_interval", "900"});
  ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up")) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(10), 0);
  BencEntity settings;
  ASSERT_TRUE(load_state(storage + "/settings.dat", &settings));
  struct Case {
    const char* key;
    int64_t value;
  };
  for (Case c : {Case{"max_dl_rate", 50}, Case{"max_ul_rate", 50},
                 Case{"rate_limit_local_peers", 1}, Case{"folder_rescan_interval", 900},
                 Case{"runs_since_born", 1}, Case{"v", 0x2030007}}) {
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
    TempDir run;
    storage = run / "storage";
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    WriteConfig();
    std::string version = c.version;
    write_file(storage + "/sync.dat", "d6:device3:old7:version" + std::to_string(version.size()) +
                                          ":" + version + "e");
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(wait_for_text(storage + "/sync.log", c.log_text)) << c.version << d.Stderr();
    ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up")) << c.version;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10), 0) << c.version;

    // "sync-v1-<tick>.backup" beside the state for any state of version 1.x,
    // read or skipped.
    bool backup = false;
    if (DIR* folder = opendir(storage.c_str())) {
      while (dirent* e = readdir(folder)) {
        std::string name = e->d_name;
        if (name.rfind("sync-v1-", 0) == 0 && name.size() > 15 &&
            name.compare(name.size() - 7, 7, ".backup") == 0)
          backup = true;
      }
      closedir(folder);
    }
    EXPECT_TRUE(backup) << c.version;
    BencEntity state;
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state)) << c.version;
    EXPECT_EQ(text_of(state, "version"), "2.3.7") << c.version;
  }
}

TEST_F(DaemonTest, AFolderWithoutSecretIsReportedAndLeftOut) {
  WriteConfig(", \"shared_folders\": [{\"dir\": \"" + dir.path() + "\"}]");
  Daemon d(dir, {"--config", conf});
  ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up")) << d.Stderr();
  EXPECT_NE(d.Stderr().find("Shared folder in config must have secret and path!"),
            std::string::npos)
      << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10), 0);
}

TEST_F(DaemonTest, StateFilesSurviveSigkillAtRandomMoments) {
  WriteConfig();
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  for (int round = 0; round < 50; round++) {
    size_t log_start = Log().size();
    Daemon d(dir, {"--config", conf}, {"QVSYNC_TEST_SAVE_EVERY_TICK=1"});
    ASSERT_TRUE(wait_for_text(storage + "/sync.log", "Core is up", log_start))
        << "round " << round << "\n" << d.Stderr();
    // The first run writes its state file soon after it is up.
    ASSERT_TRUE(wait_for_file(storage + "/sync.dat"))
        << "round " << round;
    if (round > 0) {
      // The state of the killed run was read back, not started afresh.
      EXPECT_TRUE(wait_for_text(storage + "/sync.log", "Loading config file version 2.3.7",
                                log_start))
          << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    d.Signal(SIGKILL);
    ASSERT_EQ(d.Wait(10), 128 + SIGKILL);

    BencEntity settings;
    ASSERT_TRUE(load_state(storage + "/settings.dat", &settings)) << "round " << round;
    EXPECT_NE(settings.find("runs_since_born"), nullptr) << "round " << round;
    BencEntity state;
    ASSERT_TRUE(load_state(storage + "/sync.dat", &state)) << "round " << round;
    EXPECT_EQ(text_of(state, "version"), "2.3.7") << "round " << round;
  }
}

}  // namespace
