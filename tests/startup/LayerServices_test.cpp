// The start-up wiring: after it every seam a running daemon needs is set, and
// the check names each seam that is left unset (the core main then refuses to
// start; wndmain_test starts it whole).
#include "startup/LayerServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "http/webcache.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/SyncMessageThread.h"
#include "sync/FolderHost.h"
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
      {"SyncMessageTargets::process_packet",
       [](SyncManager&) { sync_message_targets().process_packet = nullptr; }},
      {"transport TUNNELL: connect",
       [](SyncManager&) { transport_register(kTransportTunnel, TransportCalls()); }},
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
