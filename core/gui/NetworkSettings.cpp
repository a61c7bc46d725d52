// Pushing the network-related settings to the network layer. So far the
// web-interface record learns whether its port is the peer listening port;
// the network configuration, the transfer session and the UDP proxy join
// here as those layers arrive. A notifying call tells the user interface in
// any case, so that it shows the settings as they now are.
#include "core/gui/NetworkSettings.h"

#include "core/CoreMessageQueue.h"
#include "core/gui/settings.h"
#include "net/network.h"

void ApplyNetworkSettings(bool /*rebind*/, bool notify) {
  {
    NetworkLock lock;
    g_webui_settings.port_is_bind_port = g_settings.bind_port == g_webui_settings.port;
  }
  if (!notify) return;
  PostAppMessage(kAppMsgSettingsChanged, nullptr);
  PostAppMessage(kAppMsgNetworkSettingsApplied, nullptr);
}
