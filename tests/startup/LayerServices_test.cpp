// The start-up wiring: after it every seam a running daemon needs is set, and
// the check names each seam that is left unset (the core main then refuses to
// start; wndmain_test starts it whole). An update check asked through the
// wiring reaches the record the device record reads.
#include "startup/LayerServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DesktopUI/SyncWebInterface.h"
#include "core/ApplicationControl.h"
#include "core/SyncManager.h"
#include "foundation/DebugOptions.h"
#include "http/webcache.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/SyncMessageThread.h"
#include "startup/crashnupdate.h"
#include "sync/FolderHost.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"
#include "transfer/TorrentSession.h"

TEST(LayerServices, TheWiringSetsEverySeamAndTheCheckNamesOneLeftUnset) {
  SyncManager manager;
  std::vector<std::string> before = unset_layer_services(manager);
  EXPECT_NE(std::find(before.begin(), before.end(), "FolderHost"), before.end());
  install_layer_services(manager);
  EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>());

  struct Case {
    const char* seam;
    void (*clear)(SyncManager& manager);
  };
  const Case cases[] = {
      {"UdpDispatchHooks::packet", [](SyncManager&) { udp_set_dispatch_hooks(UdpDispatchHooks()); }},
      {"SyncMessageTargets::process_packet", [](SyncManager&) { sync_message_targets().process_packet = nullptr; }},
      {"transport TUNNELL: connect", [](SyncManager&) { transport_register(kTransportTunnel, TransportCalls()); }},
      {"SyncThreadCompletions::run_completed",
       [](SyncManager&) {
         SyncThreadCompletions c = SyncMessageThread::Instance()->completions();
         c.run_completed = nullptr;
         SyncMessageThread::Instance()->SetCompletions(c);
       }},
      {"sync thread host", [](SyncManager&) { SyncMessageThread::Instance()->SetHost(nullptr); }},
      {"FolderHost", [](SyncManager&) { SetFolderHost(nullptr); }},
      {"SyncManagerHooks::exit_process", [](SyncManager& m) { m.hooks().exit_process = nullptr; }},
      {"PortMapperCalls", [](SyncManager&) { TorrentSession::SetPortMappers(PortMapperCalls()); }},
      {"network turn hook (web session events)",
       [](SyncManager&) { network_remove_turn_hook(WebCache::FlushTurnHook, nullptr); }},
      {"SyncWebInterface email subscriber", [](SyncManager&) { SyncWebInterface::SetEmailSubscriber(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seam);
    c.clear(manager);
    EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>{c.seam});
    // Wiring again sets it, and nothing else changes.
    install_layer_services(manager);
    EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>());
  }
}

// An update check asked through the application's calls, as the API asks
// it, lands in the update record that the device record's version fields
// read: nothing known before, the service's reply after it.
TEST(LayerServices, AnUpdateCheckOnRequestReachesTheNewestVersion) {
  httpsrv::Server server([](const std::string&, int) {
    return httpsrv::answer("200 OK", "", "d5:u.msg5:newer5:u.url25:https://example.invalid/y5:u.veri40000002ee");
  });
  SyncManager manager;
  install_layer_services(manager);
  get_update_info().Clear();
  DebugOptions::create();
  DebugOptions::get()->apply(("{\"update_server\": \"http://127.0.0.1:" + std::to_string(server.port) + "\"}").c_str());
  NewestVersion newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 0);
  EXPECT_EQ(newest.url, "http://127.0.0.1:" + std::to_string(server.port) + "/cfu.php");
  EXPECT_EQ(newest.message, "");

  EXPECT_TRUE(CheckForUpdateNow());
  EXPECT_TRUE(nettest::run_until([] { return GetNewestVersion().version != 0; }));
  newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 40000002);
  EXPECT_EQ(newest.url, "https://example.invalid/y");
  EXPECT_EQ(newest.message, "newer");
  EXPECT_EQ(server.count(), 1u);
  DebugOptions::get()->apply("{}");
  get_update_info().Clear();
}
