// Multicast options of an IPv4 datagram socket, for local discovery: joining
// a group on one interface address, the interface and time-to-live of sent
// datagrams, and looping them back to this host. Addresses are IPv4 numbers
// in host order (0 is any interface). Each answers 0 or an error number of
// the network code (platform/SocketOps.h).
#pragma once

#include <cstdint>

int os_join_group_v4(int fd, uint32_t group, uint32_t interface_ip);
int os_set_multicast_interface_v4(int fd, uint32_t interface_ip);
int os_set_multicast_loop_v4(int fd, bool on);
int os_set_multicast_ttl_v4(int fd, int ttl);
// The time-to-live of unicast datagrams.
int os_set_ttl_v4(int fd, int ttl);
