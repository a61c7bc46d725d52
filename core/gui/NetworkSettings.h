// Pushing the network-related settings down to the network layer (part of
// the core root: it reaches the network configuration and the transfer
// session as those layers grow).
#pragma once

// Applies them under the network lock (so far: whether the web port equals
// the peer port); then, with `notify`, posts application messages 298 and
// 262 in that order.
void ApplyNetworkSettings(bool rebind, bool notify);
