// Pushing the network-related settings to the network layer: the network
// configuration record (bind address and outgoing port range, proxy,
// protocol switches, framing limit), the transfer session's parameters,
// whether the web interface's port is the peer listening port, the proxy
// rule of the UDP socket, and the binding of the peer port. A notifying call
// tells the user interface in any case, so that it shows the settings as
// they now are.
#include "core/NetworkSettings.h"

#include "net/LocalInterface.h"
#include "net/NetworkConfig.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/settings.h"
#include "transfer/TorrentSession.h"

namespace {

WebListenerBind g_web_listener_bind = nullptr;

// The record as the settings make it; the interface lookup runs before the
// network lock is taken.
NetworkConfig config_from_settings() {
  NetworkConfig c = network_get_config();
  c.bind_interface = g_settings.bind_interface;
  c.bind_address = SockAddr::any();
  InterfaceList interfaces;
  if (!g_settings.bind_interface.empty() && read_interface_list(&interfaces))
    c.bind_address = choose_interface_addr(interfaces, SockAddr::kFamilyV4, g_settings.bind_interface.c_str());
  c.bind_address.port = static_cast<uint16_t>(g_settings.net_outgoing_port);
  c.outgoing_max_port =
      g_settings.net_outgoing_max_port < g_settings.net_outgoing_port ? 0 : g_settings.net_outgoing_max_port;
  c.diffserv_codepoint = g_settings.net_diffserv_codepoint;
  c.low_cpu = g_settings.net_low_cpu;
  c.count_overhead = g_settings.net_calc_overhead;
  c.disable_ipv4 = g_settings.net_disable_ipv4;
  c.disable_ipv6 = g_settings.net_disable_ipv6;
  c.no_local_dns = g_settings.no_local_dns;
  c.lan_encrypt_data = g_settings.lan_encrypt_data;
  c.max_packet_size_mb = static_cast<uint32_t>(g_settings.max_packet_size);
  return c;
}

}  // namespace

void SetWebListenerBind(WebListenerBind bind) { g_web_listener_bind = bind; }

WebListenerBind GetWebListenerBind() { return g_web_listener_bind; }

void ApplyNetworkSettings(bool rebind, bool notify) {
  NetworkConfig config = config_from_settings();
  {
    NetworkLock lock;
    // The proxy rows are guarded by the network lock.
    config.proxy_host = g_proxy_settings.proxy;
    config.proxy_type = g_proxy_settings.type;
    config.proxy_port = g_proxy_settings.port;
    config.proxy_auth = g_proxy_settings.auth;
    config.proxy_p2p = g_proxy_settings.p2p;
    config.proxy_resolve = g_proxy_settings.resolve;
    config.proxy_username = g_proxy_settings.username;
    config.proxy_password = g_proxy_settings.password;
    network_set_config(config);
    TorrentSession* session = TorrentSession::Instance();
    TorrentSessionSettings& t = session->GetSettings();
    t.upnp = g_settings.upnp;
    t.upnp_tcp_only = g_settings.net_upnp_tcp_only;
    t.rate_limit_local_peers = g_settings.rate_limit_local_peers;
    g_webui_settings.port_is_bind_port = g_settings.bind_port == g_webui_settings.port;
    // No relay carries datagrams yet: with only proxied connections allowed
    // none may leave or arrive directly.
    if (UDPSocketManager* udp = udp_manager_v4()) {
      udp->set_only_proxied(session->OnlyProxiedConnections());
      udp->set_socks_proxy(network_config());
    }
    // The peer port follows "bind_port" and the bind address, once the
    // network layer exists.
    if (network_is_initialized()) {
      session->BindListenPorts(rebind);
      // The IPv6 UDP manager follows "net.disable_incoming_ipv6" while
      // running, on the port just bound.
      udp_follow_ipv6_setting();
      if (g_web_listener_bind) g_web_listener_bind();
    }
  }
  if (!notify) return;
  PostAppMessage(kAppMsgSettingsChanged, nullptr);
  PostAppMessage(kAppMsgNetworkSettingsApplied, nullptr);
}
