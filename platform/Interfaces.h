// The network interfaces of the machine as the system lists them
// (getifaddrs): one record per hardware address and per IP address, with the
// interface's name and state.
#pragma once

#include <cstddef>

struct sockaddr;

struct OsInterfaceRecord {
  const char* name = nullptr;
  bool up = false;
  bool loopback = false;
  // The link-layer address, when this record carries one.
  const unsigned char* hw = nullptr;
  size_t hw_len = 0;
  // An IPv4 or IPv6 address, when this record carries one, and its netmask
  // (null when the system gave none).
  const struct sockaddr* addr = nullptr;
  const struct sockaddr* netmask = nullptr;
};

using OsInterfaceVisitor = void (*)(void* context, const OsInterfaceRecord& record);

// Calls `visit` for every record; false (and no call) when the system list
// cannot be read.
bool os_list_interfaces(OsInterfaceVisitor visit, void* context);
