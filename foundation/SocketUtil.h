// Socket options and address texts that the network code shares: non-blocking
// mode, address reuse, the dotted IPv4 and textual IPv6 forms, and whether the
// system has IPv6 at all.
#pragma once

#include <cstdint>

#include "foundation/fmtargs.h"

// Adds O_NONBLOCK to the descriptor's flags (taken as 0 when they cannot be
// read). 0, or -1 on failure.
int set_nonblocking(int fd);

// Sets SO_REUSEADDR. SO_REUSEPORT is never set, whatever `also_port` says: on
// Linux it lets another process bind the same port and share its incoming
// connections. On failure the error number goes to *error.
bool set_reuse_addr(int fd, int* error, bool also_port);

// Four decimal parts of at most 255 separated by ".", nothing after the
// fourth; the first part is the high byte and an empty part reads as 0. On
// failure 0xFFFFFFFF with *ok false.
uint32_t parse_ipv4(const char* text, bool* ok);
// The 16 address bytes through the system's IPv6 text conversion.
Ipv6Bytes parse_ipv6(const char* text, bool* ok);

// Whether an IPv6 socket can be made (a system may run with IPv6 switched
// off); asked anew on every call.
bool is_ipv6_installed();
