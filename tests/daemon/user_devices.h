// Two daemons of one user on 127.0.0.1, each with the other as its only known
// host (no search of the local network, no relay or tracker): device A makes
// its identity with "--identity", device B joins it with A's master key
// through the version-1 API and takes the identity; B's folders of the user
// go below a storage path of its own. Also the tool that makes a managed
// folder in a stopped daemon's state. Free of the test framework, so that
// benchmarks pair their daemons the same way.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/sync_pair.h"

namespace user_devices {

// The web port's log-in of every paired daemon.
inline const std::string kWebui = "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}";

// What a shell command prints on its standard output; `status` gets its
// exit status (-1 when it did not start).
inline std::string output_of(const std::string& command, int* status = nullptr) {
  std::string out;
  if (status) *status = -1;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int code = pclose(p);
  if (status) *status = code;
  return out;
}

// Polls until `done` holds; false when it still does not at the time-out.
inline bool wait_until(const std::function<bool()>& done, int seconds, int poll_ms = 200) {
  return eventually(done, seconds, poll_ms);
}

// The text of a string member of an API reply ("" when absent).
inline std::string member(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  return body.substr(at, body.find('"', at) - at);
}

struct UserDevice {
  std::string storage, conf, jar, port, token;
  std::unique_ptr<Daemon> daemon;

  std::string Log() const { return slurp_file(storage + "/sync.log"); }
  // Waits until the log holds the text at or after byte `from` (see
  // wait_for_text); false after the time-out.
  bool WaitForLog(const std::string& text, size_t from = 0, int seconds = 60) const {
    return wait_for_text(storage + "/sync.log", text, from, seconds);
  }
  // Waits until `holds` is true of the log from byte `from` on.
  bool WaitForLog(const std::function<bool(const std::string&)>& holds, size_t from = 0, int seconds = 60) const {
    return wait_for_text(storage + "/sync.log", holds, from, seconds, 100);
  }
  // Starts the daemon and opens its API session; false when it does not come
  // up.
  bool Start(const TempDir& dir) {
    const size_t from = Log().size();
    daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", conf});
    const bool up = WaitForLog("Core is up", from, 30) &&
                    wait_until([&] { return access((storage + "/http.port").c_str(), F_OK) == 0; }, 20, 20);
    if (!up) return false;
    port = slurp_file(storage + "/http.port");
    std::string got =
        output_of("curl -s -u admin:s3cret -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + port + "/api/v2/token'");
    size_t at = got.find("\"token\": \"");
    if (at == std::string::npos) return false;
    token = got.substr(at + 10, 64);
    return true;
  }
  // A version-1 call ("method=...&...").
  std::string Call(const std::string& query) const {
    return output_of("curl -s -m 30 -u admin:s3cret -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + port + "/api?" +
                     query + "&token=" + token + "'");
  }
  // The daemon's exit code after SIGTERM (0 when none runs).
  int Stop() {
    if (!daemon) return 0;
    daemon->Signal(SIGTERM);
    int code = daemon->Wait(30);
    daemon.reset();
    return code;
  }
};

// Storage folders and configurations of devices a and b below `dir`.
inline bool configure(const TempDir& dir, UserDevice (&devices)[2]) {
  const uint16_t ports[2] = {sync_pair::free_port(), sync_pair::free_port()};
  for (int i = 0; i < 2; i++) {
    UserDevice& d = devices[i];
    const std::string name = i == 0 ? "a" : "b";
    d.storage = dir / name;
    d.conf = dir / (name + ".conf");
    d.jar = dir / (name + ".jar");
    if (mkdir(d.storage.c_str(), 0700) != 0) return false;
    const std::string extra = ", \"listening_port\": " + std::to_string(ports[i]) +
                              ", \"folder_defaults.known_hosts\": \"127.0.0.1:" + std::to_string(ports[1 - i]) +
                              "\", \"folder_defaults.use_lan_broadcast\": false, \"folder_defaults.use_relay\": "
                              "false, \"folder_defaults.use_tracker\": false";
    std::ofstream(d.conf) << daemon_config(d.storage, "dev-" + name, extra, kLoopbackOnly, kWebui);
  }
  return true;
}

// A makes the identity, both start, B joins and holds the identity, and B
// adds the user's folders below `b_store`. "" or what failed.
inline std::string join(const TempDir& dir, UserDevice (&devices)[2], const std::string& b_store) {
  UserDevice& a = devices[0];
  UserDevice& b = devices[1];
  {
    Daemon made(dir, {"--config", a.conf, "--identity", "alice"});
    if (made.Wait(120) != 0) return "the identity was not made: " + made.Stderr();
  }
  if (!a.Start(dir)) return "A did not start: " + a.daemon->Stderr();
  if (!b.Start(dir)) return "B did not start: " + b.daemon->Stderr();
  const std::string alice = member(a.Call("method=get_identity"), "id");
  const std::string key = member(a.Call("method=get_my_devices"), "secret");
  if (alice.empty() || key.size() != 33) return "A has no identity or master key";
  if (b.Call("method=connect_my_devices&secret=" + key) != "{ \"error\": 0 }") return "B did not take the key";
  if (!wait_until([&] { return member(b.Call("method=get_identity"), "id") == alice; }, 120, 500))
    return "B did not take A's identity";
  mkdir(b_store.c_str(), 0755);
  if (b.Call("method=set_my_devices&sync_level=2&storage_path=" + b_store) != "{ \"error\": 0 }")
    return "B's storage path was not set";
  return "";
}

// A managed folder the tool made: its share id (hex) and the tag of its
// discovery's log lines ("PD[%04X]").
struct ManagedFolder {
  std::string share_id, discovery_tag;
};

// Runs the managed folder tool (see tests/tools/managed_folder.cpp) with
// the arguments; "" or what it said.
inline std::string managed_folder_tool(const std::string& args, std::string* out = nullptr) {
  const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/tests/managed_folder";
  int status = -1;
  const std::string text = output_of(tool + " " + args + " 2>&1", &status);
  if (out) *out = text;
  return status == 0 ? "" : "managed_folder " + args + ": " + text;
}

// Makes a managed folder at `path` in the state of the stopped daemon of
// `storage`; false with the tool's words in `error`.
inline bool make_managed_folder(const std::string& storage, const std::string& path, ManagedFolder* made,
                                std::string* error) {
  std::string out;
  *error = managed_folder_tool(storage + " " + path, &out);
  if (!error->empty()) return false;
  if (out.size() != 70 || out[64] != ' ') {
    *error = "unexpected output: " + out;
    return false;
  }
  made->share_id = out.substr(0, 64);
  made->discovery_tag = out.substr(65, 4);
  return true;
}

}  // namespace user_devices
