// Two (or more) qvsync daemons on 127.0.0.1 sharing one folder: each with its
// own storage, folder directory and fixed free port bound on the loopback
// interface, a key of the folder (the same read-write key, or one each: a
// reader's, an encrypted store's), the others as its only known hosts,
// LAN search, relays, trackers and port mapping off, and the folder's
// estimates of what each peer lacks logged every second (the tests read them).
// Trees are compared entry by entry (type, size, SHA-1 of the content, link
// target, permission bits, modification time to the second), ".sync" left
// out. Free of the test framework: the end-to-end tests and the benchmark
// against rsync run pairs; the seeded content and the size switch they share
// are here too.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashes.h"
#include "tests/common/hex.h"
#include "tests/common/loopback_port.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"

namespace sync_pair {

// A port free on 127.0.0.1 when asked (the daemon binds TCP and UDP on it).
inline uint16_t free_port() { return ntohs(unused_loopback_port().sin_port); }

struct Node {
  char type = '?';  // f file, d folder, l link
  uint64_t size = 0;
  std::string sha1;
  std::string link;
  unsigned perm = 0;
  int64_t mtime = 0;
  bool operator==(const Node& o) const {
    return type == o.type && size == o.size && sha1 == o.sha1 && link == o.link &&
           (type != 'f' || (perm == o.perm && mtime == o.mtime));
  }
};
using Tree = std::map<std::string, Node>;

// Whether QV_E2E_FULL=1 asks for the full end-to-end sizes.
inline bool full_sizes() {
  const char* v = getenv("QV_E2E_FULL");
  return v && *v == '1';
}

// `n` bytes of a seeded generator: the same seed gives the same content.
inline std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w = rng();
    memcpy(&s[i], &w, 8);
  }
  return s;
}

inline uint64_t file_size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

inline std::string sha1_of_bytes(const std::string& bytes) {
  void* h = nullptr;
  sha1_create(&h);
  sha1_update(h, bytes.data(), bytes.size());
  uint8_t digest[20];
  sha1_finish_free(digest, &h);
  return testhex::hex(digest, sizeof digest);
}

inline std::string sha1_of_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "<unreadable>";
  void* h = nullptr;
  sha1_create(&h);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    sha1_update(h, buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  uint8_t digest[20];
  sha1_finish_free(digest, &h);
  return testhex::hex(digest, sizeof digest);
}

// Every entry below `root` but ".sync"; with `hashes` off only names, types
// and sizes (cheap polling).
inline void snapshot_into(const std::string& root, const std::string& rel, bool hashes, Tree* out) {
  DIR* dir = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!dir) return;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == ".sync")) continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    Node n;
    if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
      snapshot_into(root, path, hashes, out);
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      char target[4096];
      ssize_t k = readlink(full.c_str(), target, sizeof target);
      n.link = k > 0 ? std::string(target, static_cast<size_t>(k)) : "";
    } else if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      n.size = static_cast<uint64_t>(st.st_size);
      n.perm = st.st_mode & 07777;
      n.mtime = st.st_mtime;
      if (hashes) n.sha1 = sha1_of_file(full);
    }
    (*out)[path] = n;
  }
  closedir(dir);
}

inline Tree snapshot(const std::string& root, bool hashes = true) {
  Tree t;
  snapshot_into(root, "", hashes, &t);
  return t;
}

// The regular files below `root` (".sync" left out), or -1 while one of
// them is a download in progress or a placeholder not received yet (named
// with ".qvs"): a folder still receiving has no count yet.
inline int received_files(const std::string& root) {
  int n = 0;
  for (const auto& [path, node] : snapshot(root, false)) {
    if (node.type != 'f') continue;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".qvs") == 0) return -1;
    n++;
  }
  return n;
}

// "" when the trees are the same, else the first differences.
inline std::string difference(const Tree& a, const Tree& b) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 10) out += line + "\n";
  };
  for (const auto& [path, n] : a) {
    auto it = b.find(path);
    if (it == b.end())
      note("only on A: " + path);
    else if (!(n == it->second))
      note("differs: " + path + " (" + n.type + " " + std::to_string(n.size) + " " + std::to_string(n.mtime) + " vs " +
           it->second.type + " " + std::to_string(it->second.size) + " " + std::to_string(it->second.mtime) + ")");
  }
  for (const auto& [path, n] : b)
    if (!a.count(path)) note("only on B: " + path);
  if (shown > 10) out += "... " + std::to_string(shown - 10) + " more\n";
  return out;
}

// Resident set of a running process in KiB (0 when gone).
inline uint64_t rss_kib(pid_t pid) {
  std::string status = slurp_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Polls `differences(false)` (names and sizes) until it finds none, then
// `differences(true)` (whole contents); "" on convergence, else the
// differences at the deadline. Between looks it waits four times as long as a
// look took, and at least `min_gap`, so that walking large trees takes little
// from the programs being measured. `seen`, when given, gets the moment the look that found the
// folders alike began: what the comparison itself took (hashing a large
// file) is not the synchronisation's.
template <typename Differences>
std::string poll_converged(int seconds, Differences differences, std::chrono::steady_clock::time_point* seen = nullptr,
                           std::chrono::milliseconds min_gap = std::chrono::milliseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string why;
  for (;;) {
    const auto look = std::chrono::steady_clock::now();
    why = differences(false);
    if (why.empty()) {
      why = differences(true);
      if (why.empty()) {
        if (seen) *seen = look;
        return "";
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return why;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(min_gap, 4 * (now - look)));
  }
}

// Polls until both folders are alike (see poll_converged).
inline std::string wait_converged(const std::string& a, const std::string& b, int seconds,
                                  std::chrono::steady_clock::time_point* seen = nullptr,
                                  std::chrono::milliseconds min_gap = std::chrono::milliseconds(100)) {
  return poll_converged(
      seconds, [&](bool hashes) { return difference(snapshot(a, hashes), snapshot(b, hashes)); }, seen, min_gap);
}

class Pair {
 public:
  // `secret`: a read-write folder key every device shares; `devices`: how
  // many (0 is "A", 1 "B", ...).
  Pair(const TempDir& dir, const std::string& secret, int devices = 2)
      : Pair(dir, std::vector<std::string>(static_cast<size_t>(devices), secret)) {}
  // One device for each key of the folder, in order.
  Pair(const TempDir& dir, const std::vector<std::string>& secrets)
      : dir_(dir),
        secret_(secrets),
        folder_settings_(secrets.size()),
        storage_(secrets.size()),
        folder_(secrets.size()),
        conf_(secrets.size()),
        globals_(secrets.size()),
        network_(secrets.size(), kLoopbackOnly),
        webui_(secrets.size(), kWebuiLoopback),
        host_(secrets.size(), "127.0.0.1"),
        arguments_(secrets.size()),
        port_(secrets.size()),
        listed_(secrets.size(), true),
        daemon_(secrets.size()) {
    const int devices = static_cast<int>(secrets.size());
    for (int i = 0; i < devices; i++) {
      const std::string side = Name(i);
      storage_[i] = dir / ("storage" + side);
      folder_[i] = dir / ("folder" + side);
      conf_[i] = dir / ("sync" + side + ".conf");
      mkdir(storage_[i].c_str(), 0700);
      mkdir(folder_[i].c_str(), 0755);
      port_[i] = free_port();
    }
    for (int i = 0; i < devices; i++) WriteConfig(i);
  }

  // Global settings of the side (members of the configuration's top level,
  // each with its leading comma) from its next start on.
  void SetGlobals(int side, const std::string& extra) {
    globals_[side] = extra;
    WriteConfig(side);
  }
  // Members of the side's folder entry (each with its leading comma), from
  // its next start on.
  void SetFolderSettings(int side, const std::string& extra) {
    folder_settings_[side] = extra;
    WriteConfig(side);
  }
  // The side's network settings (daemon_config's `network`), from its next
  // start on.
  void SetNetwork(int side, const std::string& network) {
    network_[side] = network;
    WriteConfig(side);
  }
  // The side's "webui" section (daemon_config's `webui`), from its next
  // start on.
  void SetWebui(int side, const std::string& webui) {
    webui_[side] = webui;
    WriteConfig(side);
  }
  // Command-line arguments of the side's daemon after "--config", from its
  // next start on.
  void SetArguments(int side, std::vector<std::string> arguments) { arguments_[side] = std::move(arguments); }
  // The address the other sides know this one by (127.0.0.1 unless set),
  // from their next start on.
  void SetHostAddress(int side, const std::string& ip) {
    host_[side] = ip;
    for (size_t i = 0; i < port_.size(); i++) WriteConfig(static_cast<int>(i));
  }
  // Whether the side's configuration lists the shared folder, from its next
  // start on (a folder left out is removed, one listed again is added).
  void SetFolderListed(int side, bool listed) {
    listed_[side] = listed;
    WriteConfig(side);
  }

  // Whether the side's folder names the other devices as known hosts, from
  // its next start on (without, it finds them only through servers).
  void SetKnownHostsListed(int side, bool listed) {
    if (listed)
      known_.erase(side);
    else
      known_[side] = {};
    WriteConfig(side);
  }
  // The devices the side's folder names as known hosts, from its next start
  // on (every other device unless set).
  void SetKnownHosts(int side, std::vector<int> sides) {
    known_[side] = std::move(sides);
    WriteConfig(side);
  }

  int Devices() const { return static_cast<int>(folder_.size()); }
  static std::string Name(int side) { return std::string(1, static_cast<char>('A' + side)); }
  const std::string& Folder(int side) const { return folder_[side]; }
  // The side's peer port (TCP and UDP on 127.0.0.1).
  uint16_t Port(int side) const { return port_[side]; }
  const std::string& Storage(int side) const { return storage_[side]; }
  std::string Log(int side) const { return slurp_file(storage_[side] + "/sync.log"); }
  // The side's log from byte `from` on (cheap polling of a long log).
  std::string LogFrom(int side, size_t from) const { return slurp_file_from(storage_[side] + "/sync.log", from); }
  // Waits until the side's log holds the text at or after byte `from` (see
  // wait_for_text); false after the time-out.
  bool WaitForLog(int side, const std::string& text, size_t from = 0, int seconds = 60) const {
    return wait_for_text(storage_[side] + "/sync.log", text, from, seconds);
  }
  // Waits until `holds` is true of the side's log from byte `from` on,
  // looking every `poll_ms`.
  bool WaitForLog(int side, const std::function<bool(const std::string&)>& holds, size_t from = 0, int seconds = 60,
                  int poll_ms = 100) const {
    return wait_for_text(storage_[side] + "/sync.log", holds, from, seconds, poll_ms);
  }
  size_t LogSize(int side) const { return static_cast<size_t>(file_size_of(storage_[side] + "/sync.log")); }
  Daemon* Running(int side) const { return daemon_[side].get(); }
  // Variables of every daemon's environment from its next start on
  // ("NAME=value", "-NAME"); a start's own come after them.
  void SetEnvironment(std::vector<std::string> env) { env_ = std::move(env); }
  // Another copy of the program to start from now on ("" for this build's).
  void SetBinary(std::string binary) { binary_ = std::move(binary); }

  // Starts the side's daemon; false when it is not up within the time-out.
  // `before_exec` and `env` go to the run (Daemon).
  bool Start(int side, int seconds = 60, const std::function<void()>& before_exec = nullptr,
             std::vector<std::string> env = {}) {
    const size_t from = LogSize(side);
    std::vector<std::string> all = env_;
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> arguments = {"--config", conf_[side]};
    arguments.insert(arguments.end(), arguments_[side].begin(), arguments_[side].end());
    daemon_[side] = std::make_unique<Daemon>(dir_, arguments, std::move(all), before_exec, binary_);
    // A daemon that ends on its way up is not waited for.
    bool up = false;
    wait_for_text(
        storage_[side] + "/sync.log",
        [&](const std::string& log) {
          up = log.find("Core is up") != std::string::npos;
          return up || daemon_[side]->Wait(0) != -1;
        },
        from, seconds, 20);
    return up;
  }
  // Ends the side's daemon with the signal; its exit code (-1: still running
  // after the time-out).
  int Stop(int side, int signal_number, int seconds = 30) {
    if (!daemon_[side]) return 0;
    daemon_[side]->Signal(signal_number);
    int code = daemon_[side]->Wait(seconds);
    daemon_[side].reset();
    return code;
  }

  // Polls until every folder is alike the first (see poll_converged).
  std::string WaitConverged(int seconds, std::chrono::steady_clock::time_point* seen = nullptr,
                            std::chrono::milliseconds min_gap = std::chrono::milliseconds(100)) {
    return poll_converged(
        seconds, [&](bool hashes) { return Differences(hashes); }, seen, min_gap);
  }
  // Polls until the two sides' folders are alike.
  std::string WaitAlike(int a, int b, int seconds) const { return wait_converged(folder_[a], folder_[b], seconds); }

 private:
  // How every other folder differs from the first ("A" and "B" in the
  // lines stand for the first and that folder); "" when none does.
  std::string Differences(bool hashes) const {
    const Tree first = snapshot(folder_[0], hashes);
    std::string out;
    for (size_t i = 1; i < folder_.size(); i++) {
      std::string why = difference(first, snapshot(folder_[i], hashes));
      if (!why.empty()) out += (folder_.size() > 2 ? "device " + Name(static_cast<int>(i)) + ":\n" : "") + why;
    }
    return out;
  }

  void WriteConfig(int i) {
    std::vector<int> sides;
    if (known_.count(i)) {
      sides = known_.at(i);
    } else {
      for (int j = 0; j < static_cast<int>(port_.size()); j++)
        if (j != i) sides.push_back(j);
    }
    std::string known;
    for (int j : sides)
      known += std::string(known.empty() ? "" : ", ") + "\"" + host_[j] + ":" + std::to_string(port_[j]) + "\"";
    const std::string text = daemon_config(
        storage_[i], Name(i),
        globals_[i] + ", \"listening_port\": " + std::to_string(port_[i]) + ", \"update_peer_stat_interval\": 1" +
            ", \"shared_folders\": [" +
            (listed_[i]
                 ? loopback_folder(secret_[i], folder_[i],
                                   ", \"use_sync_trash\": true, \"known_hosts\": [" + known + "]" + folder_settings_[i])
                 : std::string()) +
            "]",
        network_[i], webui_[i]);
    FILE* f = fopen(conf_[i].c_str(), "w");
    if (f) {
      fputs(text.c_str(), f);
      fclose(f);
    }
  }

  const TempDir& dir_;
  const std::vector<std::string> secret_;
  std::vector<std::string> folder_settings_;
  std::vector<std::string> storage_, folder_, conf_, globals_, network_, webui_, host_;
  std::vector<std::vector<std::string>> arguments_;
  std::vector<uint16_t> port_;
  std::vector<bool> listed_;
  std::map<int, std::vector<int>> known_;
  std::vector<std::unique_ptr<Daemon>> daemon_;
  std::vector<std::string> env_;
  std::string binary_;
};

}  // namespace sync_pair
