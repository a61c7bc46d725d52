// A daemon behind a fake router (tests/common/fake_router.h), in the
// namespaces of "netns_run --veth": with port mapping on and the peer port
// on the veth address it maps that port for TCP and UDP at start, writes the
// result settings and announces the mapped port as its external one;
// SIGTERM removes both mappings, and a router that has gone silent does not
// hold the shutdown past the core's bound. The cases run in a second run of
// this binary inside the namespaces (skipped, with the reason, where none
// can be made).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/common/fake_router.h"
#include "tests/common/netns.h"
#include "tests/daemon/daemon_support.h"

using namespace fakerouter;

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class BehindRouter : public DaemonTest {
 protected:
  // Starts the daemon and waits until both ports are mapped; the mapped
  // port, or 0.
  int StartMapped(std::unique_ptr<Daemon>* daemon) {
    write_file(conf, daemon_config(storage, "d1", "", kBehindRouter));
    Clock::time_point start = Clock::now();
    *daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", conf});
    if (!WaitForLog("UPnP: TCP port ", 0, 60) || !WaitForLog("UPnP: UDP port ", 0, 60) ||
        !WaitForLog("External ports: TCP ", 0, 20)) {
      ADD_FAILURE() << "not mapped\n" << Log() << (*daemon)->Stderr();
      return 0;
    }
    printf("start to mapped: %lld ms\n", static_cast<long long>(ms_since(start)));
    std::string log = Log();
    size_t at = log.find("UPnP: TCP port ");
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + 15);
  }
};

TEST(DaemonUpnp, BehindAFakeRouterInNetworkNamespaces) {
  int code = rerun_in_namespace({"--veth"}, "BehindRouter.*");
  if (code == 77)
    GTEST_SKIP() << "no network namespace with a veth pair could be made here (it needs root and "
                    "network namespaces); the daemon's port-mapping cases did not run";
  EXPECT_EQ(code, 0) << "the daemon's port-mapping cases failed inside the namespaces (see above)";
}

TEST_F(BehindRouter, DISABLED_MapsAtStartAndSigtermRemovesBothMappings) {
  FakeRouter router{RouterConfig()};
  ASSERT_TRUE(router.ok());
  std::unique_ptr<Daemon> daemon;
  int port = StartMapped(&daemon);
  ASSERT_GT(port, 0);
  std::string log = Log();
  EXPECT_TRUE(contains(log, "UPnP: TCP port " + std::to_string(port) + " -> 10.77.0.2:" + std::to_string(port) +
                                " mapped successfully."))
      << log;
  EXPECT_TRUE(contains(log, "External ports: TCP " + std::to_string(port) + ", UDP " + std::to_string(port))) << log;
  ASSERT_EQ(router.mappings().size(), 2u);

  Clock::time_point signalled = Clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(60), 0) << daemon->Stderr();
  printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(ms_since(signalled)));
  EXPECT_TRUE(router.mappings().empty());
  EXPECT_EQ(router.actions().back(), "DeletePortMapping UDP " + std::to_string(port));
  // The results were written: the ports and the router for the next start.
  BencEntity settings;
  ASSERT_TRUE(load_state(storage + "/settings.dat", &settings));
  EXPECT_EQ(text_of(settings, "upnp_cached_host"), "http://10.77.0.1:5000/rootDesc.xml");
  EXPECT_EQ(text_of(settings, "upnp.external_ip"), "203.0.113.9");
}

TEST_F(BehindRouter, DISABLED_ASilentRouterDoesNotHoldTheShutdown) {
  FakeRouter router{RouterConfig()};
  ASSERT_TRUE(router.ok());
  std::unique_ptr<Daemon> daemon;
  ASSERT_GT(StartMapped(&daemon), 0);
  router.GoSilent();
  Clock::time_point signalled = Clock::now();
  daemon->Signal(SIGTERM);
  // The core gives up on its own waits after ten seconds; the removal gives
  // up after five. Sanitizers and a loaded machine get some slack.
  EXPECT_EQ(daemon->Wait(60), 0) << daemon->Stderr();
  int64_t took = ms_since(signalled);
  printf("SIGTERM to exit with a silent router: %lld ms\n", static_cast<long long>(took));
  EXPECT_LT(took, 20000);
  EXPECT_TRUE(contains(Log(), "UPnP: Gave up removing the mappings.")) << Log();
}

}  // namespace
