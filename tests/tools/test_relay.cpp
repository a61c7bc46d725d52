// The test relay server as a program, for tests that run it apart from
// themselves (in a network namespace of their own): serves on --bind
// (default 127.0.0.1) and --port (default any free one), prints
// "relay port N" once it listens, and ends when its input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/tools/relay_server.h"

int main(int argc, char** argv) {
  const char* bind = "127.0.0.1";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--bind") == 0) {
      bind = argv[i + 1];
    } else if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else {
      fprintf(stderr, "usage: test_relay [--bind ADDRESS] [--port PORT]\n");
      return 2;
    }
  }
  relaytest::RelayServer server;
  if (!server.Start(bind, static_cast<uint16_t>(port))) {
    fprintf(stderr, "test_relay: cannot listen on %s:%d\n", bind, port);
    return 1;
  }
  printf("relay port %u\n", server.port());
  fflush(stdout);
  // Until the parent closes our input (or goes).
  char buf[256];
  for (;;) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
  }
  server.Stop();
  return 0;
}
