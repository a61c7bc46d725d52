// Two Syncthing instances on 127.0.0.1 sharing one folder, for comparison
// runs. Each has its own home in the benchmark's folder with keys made by
// `syncthing generate` and a configuration written here: the web interface
// off (its address on loopback all the same), no global or local discovery,
// no relays, no NAT traversal, no usage or crash reporting, no upgrades, no
// lowered process priority (qvsync runs at normal priority too); each device
// knows the other by id at a fixed 127.0.0.1 address. The folder keeps
// Syncthing's defaults for watching and rescanning (file-system watcher on,
// 10 s delay, full rescan hourly): the data is in place before the start, so
// the sender's first scan finds it and the receiver's watcher only sees
// its own writes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/proc_usage.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/sync_pair.h"

// The syncthing program on PATH, or "" when there is none.
inline std::string syncthing_program() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(from, end - from) + "/syncthing";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return "";
}

class SyncthingPair {
 public:
  // `folders`: the shared folder's directory on each side (made when
  // missing). Error() says what failed.
  SyncthingPair(const std::string& dir, const std::string& folder_a, const std::string& folder_b) {
    program_ = syncthing_program();
    if (program_.empty()) {
      error_ = "syncthing is not installed (apt-get install syncthing, or run scripts/bench-sync)";
      return;
    }
    folder_[0] = folder_a;
    folder_[1] = folder_b;
    for (int i = 0; i < 2; i++) {
      home_[i] = dir + (i == 0 ? "/syncthing-homeA" : "/syncthing-homeB");
      port_[i] = sync_pair::free_port();
      mkdir(folder_[i].c_str(), 0755);
      // The folder marker Syncthing looks for before it syncs a folder.
      mkdir((folder_[i] + "/.stfolder").c_str(), 0755);
      const std::string out =
          slurp_command(program_ + " generate --no-default-folder --skip-port-probing --home='" + home_[i] + "' 2>&1");
      size_t at = out.find("Device ID: ");
      if (at == std::string::npos) {
        error_ = "syncthing generate failed: " + out;
        return;
      }
      id_[i] = out.substr(at + 11, 63);
    }
    for (int i = 0; i < 2; i++) WriteConfig(i);
  }
  ~SyncthingPair() {
    for (int i = 0; i < 2; i++) Stop(i);
  }
  SyncthingPair(const SyncthingPair&) = delete;
  SyncthingPair& operator=(const SyncthingPair&) = delete;

  const std::string& Error() const { return error_; }
  pid_t Pid(int side) const { return pid_[side]; }
  // The process that does the side's work: Syncthing starts itself again as
  // the child of a small monitor process (which only restarts it and
  // passes its output on); the monitor's own pid while there is no child.
  pid_t WorkerPid(int side) const {
    std::vector<pid_t> children = child_pids(pid_[side]);
    return children.empty() ? pid_[side] : children.front();
  }

  // Starts the side's instance (its output goes to a file in its home).
  bool Start(int side) {
    pid_[side] = fork();
    if (pid_[side] < 0) return false;
    if (pid_[side] == 0) {
      const std::string log = home_[side] + "/output.log";
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(120);
      setenv("STNODEFAULTFOLDER", "1", 1);
      setenv("STNOUPGRADE", "1", 1);
      const std::string home = "--home=" + home_[side];
      execl(program_.c_str(), program_.c_str(), "serve", home.c_str(), "--no-browser", "--no-restart", "--no-upgrade",
            "--no-default-folder", static_cast<char*>(nullptr));
      _exit(121);
    }
    return true;
  }
  // Ends the side's instance (SIGTERM, then SIGKILL after 30 s).
  void Stop(int side) {
    if (pid_[side] <= 0) return;
    kill(pid_[side], SIGTERM);
    for (int i = 0; i < 3000; i++) {
      if (waitpid(pid_[side], nullptr, WNOHANG) == pid_[side]) {
        pid_[side] = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_[side], SIGKILL);
    waitpid(pid_[side], nullptr, 0);
    pid_[side] = -1;
  }
  std::string Output(int side) const { return slurp_file(home_[side] + "/output.log"); }

 private:
  static std::string slurp_command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      pclose(p);
    }
    return out;
  }

  std::string DeviceXml(int i) const {
    return "  <device id=\"" + id_[i] + "\" name=\"" + (i == 0 ? "A" : "B") +
           "\" compression=\"metadata\" introducer=\"false\">\n    <address>tcp://127.0.0.1:" +
           std::to_string(port_[i]) + "</address>\n    <autoAcceptFolders>false</autoAcceptFolders>\n  </device>\n";
  }

  void WriteConfig(int i) {
    const std::string text =
        "<configuration version=\"36\">\n"
        "  <folder id=\"bench\" label=\"bench\" path=\"" +
        folder_[i] +
        "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"10\" "
        "ignorePerms=\"false\" autoNormalize=\"true\">\n"
        "    <filesystemType>basic</filesystemType>\n"
        "    <device id=\"" +
        id_[0] + "\"></device>\n    <device id=\"" + id_[1] +
        "\"></device>\n"
        "    <minDiskFree unit=\"%\">0</minDiskFree>\n"
        "  </folder>\n" +
        DeviceXml(0) + DeviceXml(1) +
        "  <gui enabled=\"false\" tls=\"false\">\n    <address>127.0.0.1:" + std::to_string(sync_pair::free_port()) +
        "</address>\n  </gui>\n"
        "  <options>\n"
        "    <listenAddress>tcp://127.0.0.1:" +
        std::to_string(port_[i]) +
        "</listenAddress>\n"
        "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
        "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
        "    <relaysEnabled>false</relaysEnabled>\n"
        "    <natEnabled>false</natEnabled>\n"
        "    <startBrowser>false</startBrowser>\n"
        "    <urAccepted>-1</urAccepted>\n"
        "    <crashReportingEnabled>false</crashReportingEnabled>\n"
        "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
        "    <setLowPriority>false</setLowPriority>\n"
        "    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n"
        "  </options>\n"
        "</configuration>\n";
    FILE* f = fopen((home_[i] + "/config.xml").c_str(), "w");
    if (f) {
      fputs(text.c_str(), f);
      fclose(f);
    }
  }

  std::string program_;
  std::string error_;
  std::string home_[2], folder_[2], id_[2];
  uint16_t port_[2] = {};
  pid_t pid_[2] = {-1, -1};
};
