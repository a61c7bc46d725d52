// What a test daemon is configured with: settings that keep it off the
// machine's network, a folder entry that finds peers only among its known
// hosts, and a folder key of its own. Free of the test framework, so that
// benchmarks configure their daemons the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Random.h"
#include "foundation/codecs.h"

// A read-write secret of its own for each test: daemons of tests that run at
// the same time would otherwise find each other on the local network and
// share their folders.
inline std::string fresh_secret() {
  uint8_t raw[20];
  random_bytes(raw, sizeof raw);
  return std::string("A") + base32_encode(raw, sizeof raw).c_str();
}

// Global settings that keep a test's daemon off the machine's network: the
// peer port (TCP and UDP) bound on 127.0.0.1 and the local discovery socket
// joined to its group there, no port mapping asked of a router.
inline const std::string kLoopbackOnly = ", \"bind_interface\": \"lo\", \"use_upnp\": false";

// Global settings of a daemon behind the fake router of a test's namespaces
// ("netns_run --veth"): the peer port on the veth address, port mapping on.
inline const std::string kBehindRouter = ", \"bind_interface\": \"qvdev0\", \"use_upnp\": true";

// The web port of a test's daemon: on 127.0.0.1, a port of the system's
// choice (written to "http.port"), so that daemons running at once never
// contend for one.
inline const std::string kWebuiLoopback = "{\"listen\": \"127.0.0.1:0\"}";

// A whole configuration: storage folder, terms agreed, device name, the
// network settings (loopback only unless given), plus `extra` members, and
// the "webui" section.
inline std::string daemon_config(const std::string& storage, const std::string& device = "d1",
                                 const std::string& extra = "", const std::string& network = kLoopbackOnly,
                                 const std::string& webui = kWebuiLoopback) {
  return "{\"storage_path\": \"" + storage + "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"" + device + "\"" +
         network + extra + ", \"webui\": " + webui + "}";
}

// The "folder_config" member (with its leading comma) naming the tracker and
// relay servers, each "IP:PORT".
inline std::string folder_config_servers(const std::vector<std::string>& trackers,
                                         const std::vector<std::string>& relays = {}) {
  auto list = [](const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& a : addresses) out += (out.empty() ? "{\"addr\": \"" : ", {\"addr\": \"") + a + "\"}";
    return "[" + out + "]";
  };
  return ", \"folder_config\": {\"trackers\": " + list(trackers) + ", \"relays\": " + list(relays) + "}";
}

// A "shared_folders" entry that looks for peers only among its known hosts
// (no search of the local network, no relay, no tracker), plus `extra`
// members.
inline std::string loopback_folder(const std::string& secret, const std::string& path, const std::string& extra = "") {
  return "{\"secret\": \"" + secret + "\", \"dir\": \"" + path +
         "\", \"search_lan\": false, \"use_relay_server\": false, \"use_tracker\": false" + extra + "}";
}
