// The start-up wiring and its check (see LayerServices.h).
#include "startup/LayerServices.h"

#include <cstdlib>

#include "DesktopUI/ActionFolderProgress.h"
#include "DesktopUI/SyncUIListenerController.h"
#include "DesktopUI/SyncWebInterface.h"
#include "EventNotifications/EventNotificationsController.h"
#include "api/ApiShutdown.h"
#include "api/DesktopFileCalls.h"
#include "api/SyncApi.h"
#include "api/SyncDevApiV2.h"
#include "api/V2EventDispatcher.h"
#include "core/ApplicationControl.h"
#include "core/LanguageFiles.h"
#include "core/ManagedClientCoreHost.h"
#include "core/ManagementPolicy.h"
#include "core/NetworkChange.h"
#include "core/NetworkSettings.h"
#include "core/StatHostCalls.h"
#include "core/SyncManager.h"
#include "crypto/FolderKeyRegistry.h"
#include "desktop/SyncDesktopLogic.h"
#include "desktop/WindowMaker.h"
#include "files/SyncFolderScanner.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/strfmt.h"
#include "http/ApiV1Methods.h"
#include "http/HttpListenConnection.h"
#include "http/Newsletter.h"
#include "http/WebSettings.h"
#include "http/webcache.h"
#include "identity/AccessRequest.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/FolderUsersCalls.h"
#include "identity/ManagedFolderList.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "platform/DesktopToolkit.h"
#include "platform/Localize.h"
#include "platform/PlaceholderProgress.h"
#include "platform/PlatformAssert.h"
#include "reports/ManagementClient.h"
#include "reports/Stat.h"
#include "reports/SyncLogController.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/UsageReports.h"
#include "runtime/settings.h"
#include "shell/Localizer.h"
#include "shell/PlaceHolderIcon.h"
#include "startup/CoreMessageLoop.h"
#include "startup/InstanceChannel.h"
#include "startup/PortMappers.h"
#include "startup/UpdateCycle.h"
#include "startup/crashnupdate.h"
#include "sync/FolderConfig.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHistory.h"
#include "sync/FolderHost.h"
#include "sync/FolderUsersSeam.h"
#include "sync/RelayConnection.h"
#include "sync/StoredAccessList.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"
#include "transfer/osfile.h"

namespace {

// The network thread's second tick: the core main thread's timer message,
// when the timer has something to do.
void post_timer(void*) {
  if (CoreTimerHasWork()) PostTimerMessage();
}

void process_packet(const char* data, size_t length, const SockAddr& from) {
  if (SyncManager* m = SyncManager::ExistingInstance()) m->ProcessPacket(data, length, from);
}

bool handle_datagram(const SockAddr& from, const uint8_t* bytes, size_t length) {
  SyncManager* m = SyncManager::ExistingInstance();
  return m && m->HandleUdpPacket(from, bytes, length);
}

// The API's quit: the exit state, then the core main's shutdown request.
void terminate_application(int32_t code, const char* reason) {
  SetExitState(code, reason);
  PostShutdownMessage();
}

// The API's update check: a forced one, through the update cycle, only to a
// configured update server.
bool check_for_update() { return ProcessUpdateCycle().CheckNow(); }

// The update record of this layer, for the device record of the API.
NewestVersion newest_version() {
  const UpdateInfo& info = get_update_info();
  NewestVersion newest;
  newest.version = UpdateInfo::GetVersion(info);
  newest.url = UpdateInfo::GetUrl(info);
  newest.message = UpdateInfo::GetMessage(info);
  return newest;
}

// A seam the running daemon needs, and whether it is set now.
struct Seam {
  const char* name;
  bool (*is_set)(SyncManager& manager);
};

const Seam kSeams[] = {
    {"platform assert hook", [](SyncManager&) { return platform_assert_hook() == &assert_failed; }},
    {"SettingsWebServices::validate_user_name",
     [](SyncManager&) { return Settings::WebServices().validate_user_name != nullptr; }},
    {"SettingsWebServices::validate_restrict_list",
     [](SyncManager&) { return Settings::WebServices().validate_restrict_list != nullptr; }},
    {"SettingsWebServices::make_credential",
     [](SyncManager&) { return Settings::WebServices().make_credential != nullptr; }},
    {"SyncWebInterface email subscriber",
     [](SyncManager&) { return SyncWebInterface::GetEmailSubscriber() != nullptr; }},
    {"stream_copier", [](SyncManager&) { return stream_copier() != nullptr; }},
    {"network_turn_callback", [](SyncManager&) { return network_turn_callback() != nullptr; }},
    {"network tick callback (timer message)",
     [](SyncManager&) { return network_has_tick_callback(post_timer, nullptr); }},
    {"network_busy_query", [](SyncManager&) { return network_busy_query() != nullptr; }},
    {"network turn hook (web session events)",
     [](SyncManager&) { return network_has_turn_hook(WebCache::FlushTurnHook, nullptr); }},
    {"network turn hook (API event time limits)",
     [](SyncManager&) { return network_has_turn_hook(V2EventDispatcher::TurnHook, nullptr); }},
    {"network turn hook (API quit after its answer)",
     [](SyncManager&) { return network_has_turn_hook(ApiShutdown::TurnHook, nullptr); }},
    {"transport TCP: accept", [](SyncManager&) { return transport_calls(kTransportTcp).accept != nullptr; }},
    {"transport zRT: connect", [](SyncManager&) { return transport_calls(kTransportZrt).connect != nullptr; }},
    {"transport zRT: accept", [](SyncManager&) { return transport_calls(kTransportZrt).accept_carried != nullptr; }},
    {"transport zRT2: connect", [](SyncManager&) { return transport_calls(kTransportZrt2).connect != nullptr; }},
    {"transport zRT2: accept", [](SyncManager&) { return transport_calls(kTransportZrt2).accept_carried != nullptr; }},
    {"Settings save hook (zRT counters)", [](SyncManager&) { return Settings::SaveHook() != nullptr; }},
    {"transport TUNNELL: connect", [](SyncManager&) { return transport_calls(kTransportTunnel).connect != nullptr; }},
    {"transport RELAY: connect", [](SyncManager&) { return transport_calls(kTransportRelay).connect != nullptr; }},
    {"folder key lookup",
     [](SyncManager&) { return folder_key_registry::GetLookup() == &SyncDiscovery::FindFolderKey; }},
    {"UdpDispatchHooks::packet", [](SyncManager&) { return udp_get_dispatch_hooks().packet != nullptr; }},
    {"SyncMessageTargets::process_packet",
     [](SyncManager&) { return sync_message_targets().process_packet != nullptr; }},
    {"sync thread host", [](SyncManager& m) { return SyncMessageThread::Instance()->host() == &m; }},
    {"SyncThreadCompletions::register_owner",
     [](SyncManager&) { return SyncMessageThread::Instance()->completions().register_owner != nullptr; }},
    {"SyncThreadCompletions::unregister_owner",
     [](SyncManager&) { return SyncMessageThread::Instance()->completions().unregister_owner != nullptr; }},
    {"SyncThreadCompletions::run_completed",
     [](SyncManager&) { return SyncMessageThread::Instance()->completions().run_completed != nullptr; }},
    {"FolderHost", [](SyncManager& m) { return RegisteredFolderHost() == &m; }},
    {"FolderDownStateSource", [](SyncManager&) { return GetFolderDownStateSource() != nullptr; }},
    {"FolderDiscoveryMaker", [](SyncManager&) { return GetFolderDiscoveryMaker() != nullptr; }},
    {"FolderUsersCalls", [](SyncManager&) { return GetFolderUsersCalls().make != nullptr; }},
    {"FolderInvitations", [](SyncManager&) { return GetFolderInvitationsMaker() != nullptr; }},
    {"SyncManagerHooks::scanner_tick", [](SyncManager& m) { return m.hooks().scanner_tick != nullptr; }},
    {"SyncManagerHooks::scanner_stop", [](SyncManager& m) { return m.hooks().scanner_stop != nullptr; }},
    {"SyncManagerHooks::exit_process", [](SyncManager& m) { return m.hooks().exit_process != nullptr; }},
    {"SyncManagerHooks::stop_process", [](SyncManager& m) { return m.hooks().stop_process != nullptr; }},
    {"SyncManagerHooks::core_up", [](SyncManager& m) { return m.hooks().core_up != nullptr; }},
    {"StopDownloadingCall", [](SyncManager&) { return stop_downloading_call() != nullptr; }},
    {"UsageReportHooks::count", [](SyncManager&) { return usage_report_hooks().count != nullptr; }},
    {"UsageReportHooks::event", [](SyncManager&) { return usage_report_hooks().event != nullptr; }},
    {"PortMapperCalls", [](SyncManager&) { return TorrentSession::PortMappers().second_step != nullptr; }},
    {"WebListenerBind", [](SyncManager&) { return GetWebListenerBind() != nullptr; }},
    {"ApplicationControlCalls::terminate", [](SyncManager&) { return application_control().terminate != nullptr; }},
    {"ApplicationControlCalls::check_for_update",
     [](SyncManager&) { return application_control().check_for_update != nullptr; }},
    {"ApplicationControlCalls::newest_version",
     [](SyncManager&) { return application_control().newest_version != nullptr; }},
    {"FolderHistory", [](SyncManager&) { return &GetFolderHistory() == SyncLogController::Instance(); }},
    {"SyncLogController own clock query",
     [](SyncManager&) { return SyncLogController::Instance()->OwnClockOffQuery() != nullptr; }},
    {"AccessRequestServices::report_decision",
     [](SyncManager&) { return GetAccessRequestServices().report_decision != nullptr; }},
    {"NotificationServices",
     [](SyncManager& m) { return GetNotificationServices().owner == &m.GetEventNotifications(); }},
    {"API version-1 methods", [](SyncManager&) { return api_v1_methods().call != nullptr; }},
    {"API version-2 routes", [](SyncManager&) { return SyncDevApiV2::RoutesRegistered(); }},
    {"placeholder progress handler",
     [](SyncManager&) { return placeholder_progress_handler() == &PlaceHolderIcon::ProgressToInstalled; }},
    {"ActionFolderProgressReader", [](SyncManager&) { return GetActionFolderProgressReader() != nullptr; }},
    {"NetworkChangeHooks::core_step",
     [](SyncManager& m) { return NetworkState::GetInstance()->hooks().core_context == &m; }},
};

}  // namespace

void install_layer_services(SyncManager& manager, const RunServices& run) {
  // The platform layer's failed expectations count and log as the others.
  set_platform_assert_hook(assert_failed);
  // The run's desktop: its toolkit and window maker, where the core's exit
  // goes and where a handed-over link goes (the run without a window keeps
  // the defaults).
  if (run.toolkit) SetDesktopToolkit(run.toolkit);
  if (run.window_maker) SetDesktopWindowMaker(run.window_maker);
  if (run.core_exit) SetCoreExitFunction(run.core_exit);
  if (run.link_receiver) SetInstanceLinkReceiver(run.link_receiver);
  if (run.path_receiver) SetInstancePathReceiver(run.path_receiver);
  if (run.show_receiver) SetInstanceShowReceiver(run.show_receiver);
  // The settings validate and store web credentials through the web layer,
  // and the foundation reads the update server from them.
  Settings::SetWebServices(http_settings_services());
  foundation_settings::set_update_server_reader([] { return g_settings.update_server; });
  // The texts the user sees: the shell's translations first, then the
  // core's language files.
  set_localize_overlay(&Localizer::Overlay);
  set_localize_source(&TranslateEnglish);
  // Work handed to the network thread from another thread wakes it.
  set_network_waker(network_wake_loop);
  // While the transfer session stops, the disk queue takes no new jobs.
  DiskIO::SetSessionStoppingCheck([] { return TorrentSession::Instance()->IsShuttingDown(); });
  // The HTML interface's e-mail form subscribes through the web layer.
  SyncWebInterface::SetEmailSubscriber(SubscribeEmail);
  // The web port's listener follows the network settings, as the peer port.
  SetWebListenerBind(http_start_listener);
  // The developer API: the version-1 method table and the version-2 route
  // table, which the shutdown takes back.
  set_api_v1_methods(SyncApi::Methods());
  if (!SyncDevApiV2::RoutesRegistered()) SyncDevApiV2::RegisterRoutes();
  // File copies carry the streams that the transfer layer's files know.
  install_stream_copy();
  // The network thread's work: the transfer session's tick on every turn, the
  // timer message once a second, and the short wait while a transfer exists.
  network_set_turn_callback(
      [](bool second, uint32_t elapsed_ms) { TorrentSession::Instance()->Tick(second, elapsed_ms); });
  network_remove_tick_callback(post_timer, nullptr);
  network_add_tick_callback(post_timer, nullptr);
  network_set_busy_query([] { return TorrentSession::Instance()->HasTransfers(); });
  // Browsers' web sessions: queued UI events reach parked requests on every
  // turn, and idle sessions stop listening on the core's seconds tick.
  network_remove_turn_hook(WebCache::FlushTurnHook, nullptr);
  network_add_turn_hook(WebCache::FlushTurnHook, nullptr);
  // Parked API event requests are answered empty once their time is up.
  network_remove_turn_hook(V2EventDispatcher::TurnHook, nullptr);
  network_add_turn_hook(V2EventDispatcher::TurnHook, nullptr);
  // The API's quit waits until its answer has gone out.
  network_remove_turn_hook(ApiShutdown::TurnHook, nullptr);
  network_add_turn_hook(ApiShutdown::TurnHook, nullptr);
  manager.RemoveListener(WebCache::IdleCheckListener());
  manager.AddListener(WebCache::IdleCheckListener(), "WebCache");
  // The UI-listener registry follows each folder's activity from the start,
  // so that a transfer under way when a client first asks shows its progress.
  if (&manager == SyncManager::ExistingInstance()) SyncUIListenerController::GetInstance();
  // The HTML interface's folder list shows the progress that registry keeps.
  SetActionFolderProgressReader([](const SyncFolder* folder) {
    return static_cast<ProgressFigures>(SyncUIListenerController::GetInstance()->GetFolderProgress(folder));
  });
  // The client history of a managed device records when a folder starts
  // and finishes receiving, as that registry sees it.
  SetFolderDownStateSource([](const SyncFolder* folder) {
    return SyncUIListenerController::GetInstance()->GetFolderProgress(folder).down_state;
  });
  // The transports: every connection the peer port accepts becomes a request
  // channel; a tunnelled connection is a channel of its tunnel.
  transport_register(kTransportTcp, SyncTcpReq::TcpTransport());
  transport_register(kTransportTunnel, TunnelConnection::Transport());
  // A request to a device through a relay server is a channel of the
  // connection to that server.
  transport_register(kTransportRelay, RelayConnection::Transport());
  // zRT runs on the peer port's datagrams; its accepted connections become
  // request channels too, and its traffic counters join the settings.
  transport_register(kTransportZrt, SyncTcpReq::ZrtTransport());
  transport_register(kTransportZrt2, SyncTcpReq::Zrt2Transport());
  Settings::SetSaveHook(zrt_transport_add_counters_to_settings);
  // An accepted connection's handshake finds its folder among the running
  // folders' discoveries.
  folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
  // A managed folder's access list is restored by the identity layer.
  SetAccessListLoader(&LoadManagedFolderList);
  // A folder's configuration follows the management console's domain while
  // a management client exists.
  FolderConfig::SetManagementServerName(&ManagedClient::CurrentHostName);
  // The peer port's discovery datagrams go to the sync thread and there to
  // the sync manager.
  UdpDispatchHooks udp = udp_get_dispatch_hooks();
  udp.packet = handle_datagram;
  udp_set_dispatch_hooks(udp);
  sync_message_targets().process_packet = process_packet;
  // The sync thread: the manager loads the state and ticks on it; finished
  // disk jobs come back to it.
  SyncMessageThread::Instance()->SetHost(&manager);
  SyncMessageThread::Instance()->SetCompletions(DiskIO::SyncThreadCompletionCalls());
  // Folders ask the manager for their policies, and find their peers on the
  // network.
  SetFolderHost(&manager);
  SetFolderDiscoveryMaker(&MakeSyncDiscovery);
  // A managed folder's users are the identity layer's view of its list.
  InstallFolderUsersCalls();
  // A folder's invitations are the identity layer's: they carry identities
  // and access grants.
  InstallFolderInvitations();
  // The folders' renames, peers' changes and ends of syncing reach the sync
  // history, which leaves out the time-difference sentence while this
  // device's own clock is the one that is off.
  SetFolderHistory(SyncLogController::Instance());
  SyncLogController::Instance()->SetOwnClockOffQuery([] {
    SyncManager* m = SyncManager::ExistingInstance();
    return m && m->GetActiveWarnings().Has(300);
  });
  // A decision on an access request counts for the link of its invitation.
  SetAccessRequestServices(
      {nullptr, [](const qstring& invite, bool approved) { Stat::ReportShareLinkApproved(invite.c_str(), approved); }});
  // The notifications tell the manager's listeners, and ask its language,
  // identities and folders, through their keeper.
  SetNotificationServices(manager.GetEventNotifications().Services());
  // The desktop shell's placeholder icons show the progress of placeholder
  // downloads (while a shell has installed them).
  SetPlaceholderProgressHandler(&PlaceHolderIcon::ProgressToInstalled);
  // The management client hands a console's policies and actions to the
  // core, which owns the folders and settings they change.
  InstallManagementPolicy(manager);
  // The transfer session drives the port mappers and takes their results.
  install_port_mappers();
  // A change of network rebuilds the multicast sockets, the listening ports
  // and the running folders, which sit above the network layer.
  install_network_change_hooks(&manager);
  // What the user does in the folders (selections, selective modes) reaches
  // the usage statistics.
  UsageReportHooks usage;
  usage.count = Stat::CountUsage;
  usage.event = Stat::SendEvent;
  set_usage_report_hooks(usage);
  // The statistics learn from the core whether it runs and what the usage
  // record holds.
  install_stat_host();
  // The manager's calls upward: the folder scanner's tick and stop, and the
  // ends of the process. A state file that cannot be taken over ends the
  // process at once (going on would write over it); a fresh state that cannot
  // be saved ends the run in the ordered way.
  // The API's quit and update check end in the core main and the update
  // check of this layer; the device record reads the check's last result.
  ApplicationControlCalls control;
  control.terminate = terminate_application;
  control.check_for_update = check_for_update;
  control.newest_version = newest_version;
  set_application_control(control);
  SyncManagerHooks& hooks = manager.hooks();
  hooks.scanner_tick = SyncFolderScanner::Tick;
  hooks.scanner_stop = SyncFolderScanner::DeleteInstance;
  hooks.exit_process = [](int code) { exit(code); };
  // The desktop logic runs the actions that came before the core was up.
  hooks.core_up = [] { SyncDesktopLogic::GetInstance()->RunPendingTasks(); };
  set_stop_downloading_call(
      [](const char* path) { return SyncDesktopLogic::GetInstance()->StopDownloadingFile(path); });
  hooks.stop_process = [](int code, const char* message) {
    SetExitState(code, string_fmt("%s\n", message).c_str());
    PostShutdownMessage();
  };
}

std::vector<std::string> unset_layer_services(SyncManager& manager) {
  std::vector<std::string> unset;
  for (const Seam& seam : kSeams)
    if (!seam.is_set(manager)) unset.emplace_back(seam.name);
  return unset;
}
