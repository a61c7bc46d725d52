// The test tracker as a process of its own: it listens on one port for TCP
// and, on the same port's datagrams, for zRT, and answers "get_peers" with
// the other devices that asked for the same share (tests/tools/
// test_tracker_server.h). It prints "ready port=P", then one line per
// request, "request SHARE PEER ADDR tcp|zrt" (share and peer in hex), and
// takes commands, one a line: "drop" (closes every connection), "mute" and
// "answer" (stops and resumes answering), "quit". It stops at "quit" or the
// end of its input.
//
//   test_tracker [--port N] [--bind IP] [--no-zrt]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/Thread.h"
#include "foundation/strfmt.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "tests/common/hex.h"
#include "tests/tools/test_tracker_server.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  uint32_t ip = 0x7F000001;
  bool zrt = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--no-zrt") {
      zrt = false;
    } else if (a == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(atoi(argv[++i]));
    } else if (a == "--bind" && i + 1 < argc) {
      bool ok = false;
      SockAddr s = SockAddr::parse(argv[++i], &ok);
      if (!ok || !s.is_v4()) return 2;
      ip = s.get_ip4();
    } else {
      fprintf(stderr, "usage: test_tracker [--port N] [--bind IP] [--no-zrt]\n");
      return 2;
    }
  }
  // Work handed over from other threads wakes the network thread, as the
  // daemon's wiring has it.
  set_network_waker(network_wake_loop);
  Thread network_thread(network_stop_request);
  if (!network_start_thread(&network_thread)) return 1;
  TestTracker tracker;
  tracker.SetObserver([](const TestTracker::Request& r) {
    say(std::string("request ") + testhex::hex(reinterpret_cast<const uint8_t*>(r.share.data()), r.share.size()) + " " +
        testhex::hex(reinterpret_cast<const uint8_t*>(r.peer.data()), r.peer.size()) + " " +
        string_fmt("%A", r.from).c_str() + (r.zrt ? " zrt" : " tcp"));
  });
  bool ok = tracker.Start(SockAddr::from_ip4(ip, port), zrt);
  if (ok && zrt) {
    TransportCalls calls = zrt_transport_calls();
    calls.accept_carried = &TestTracker::AcceptZrt;
    transport_register(kTransportZrt, calls);
    NetworkLock lock;
    ok = udp_manager_v4()->bind(SockAddr::from_ip4(ip, tracker.address().port)) == 0;
  }
  if (!ok) {
    fprintf(stderr, "test_tracker: cannot listen\n");
  } else {
    say(string_fmt("ready port=%d", int{tracker.address().port}).c_str());
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
      std::string cmd(line);
      while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
      if (cmd == "quit") break;
      if (cmd == "drop") tracker.DropConnections();
      if (cmd == "mute") tracker.SetAnswering(false);
      if (cmd == "answer") tracker.SetAnswering(true);
    }
  }
  tracker.Stop();
  udp_managers_set_closing();
  udp_managers_close();
  network_join_thread(&network_thread);
  say("bye");
  return ok ? 0 : 1;
}
