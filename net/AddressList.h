// Address lists such as "webui.restrict": comma-separated IPv4 addresses with
// an optional "/" mask (dotted or a prefix length) and IPv6 addresses, and
// the test whether an address is admitted by one.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"

// True when the list is null or empty, or an entry matches the address. An
// IPv4 entry "a.b.c.d" matches that address, "a.b.c.d/m" the addresses of
// its subnet for a dotted mask of 2 to 32 one-bits or a prefix length of 1
// to 31 (other masks, and the entry 0.0.0.0, match nothing). An IPv6 entry
// matches the same address; IPv4-mapped addresses count as IPv4.
bool address_in_list(const SockAddr& address, const char* list);

// Reads exactly "a.b.c.d" (no port) into a host-order number.
bool parse_ip4_text(const char* text, uint32_t* ip);
// Reads a bare IPv6 text (an IPv4-mapped one gives family 2).
bool parse_ip6_text(const char* text, SockAddr* address);
// A contiguous netmask of 2 to 32 one-bits (host order).
bool is_valid_netmask(uint32_t mask);
