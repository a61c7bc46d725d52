// Pushing the network-related settings down to the network layer and the
// transfer session (part of the application core, which reaches both).
#pragma once

// Applies them under the network lock, binding the peer port (again, with
// `rebind`, even when nothing changed); then, with `notify`, posts
// application messages 298 and 262 in that order.
void ApplyNetworkSettings(bool rebind, bool notify);

// Binds the web port's listener; installed at start-up by the web layer,
// which sits above the core. Run with the network lock held beside the peer
// port's binding, once the network layer exists. Null: nothing.
using WebListenerBind = void (*)();
void SetWebListenerBind(WebListenerBind bind);
WebListenerBind GetWebListenerBind();
