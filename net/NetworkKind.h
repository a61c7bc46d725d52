// Which network kind the local interfaces amount to: the first value of the
// network state and what an address change sets. Devices can meet over
// loopback, so a machine (or a namespace) whose only interface is loopback,
// or whose "bind_interface" names a loopback interface, has a network.
#pragma once

#include "net/LocalInterface.h"
#include "net/NetworkState.h"

// Over a list that also holds interfaces without an address
// (read_interface_list_with_bare):
// - "bind_interface" set: wired when it names a loopback interface or one
//   with an IPv4 address, else no network;
// - otherwise wired when an up, non-loopback interface has an IPv4 address,
//   or when no non-loopback interface exists at all; else no network.
NetworkKind network_kind_of(const InterfaceList& list, const char* bind_interface);

// The same over the system's list and the configured "bind_interface";
// wired when the list cannot be read (nothing then says the network is gone).
// `read`, when given, receives the list (empty when it could not be read).
NetworkKind current_network_kind(InterfaceList* read = nullptr);
