// Host-name resolution off the network thread: one resolver thread takes
// lookups from a queue, asks the system resolver and keeps the answers for an
// hour; finished lookups are handed back on the network thread, which calls
// the requesters. A lookup the cache can answer is answered at once, in the
// caller's thread. An owner that goes away cancels its lookups first, so no
// callback reaches it.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

enum DnsFlags : uint32_t {
  kDnsReverse = 0x1,  // address to name (dns_resolve_reverse sets it)
  kDnsAppend = 0x2,   // queue behind the others (else in front: newest first)
  kDnsNoCache = 0x4,  // report the answer without keeping it
  kDnsIpv4Only = 0x10,
};

// (owner, user value, error, name, address, lookup milliseconds); error 0 on
// success, else the system's error code (1 when it gave none) with the any
// address.
using DnsCallback = void (*)(void* owner, uint64_t user, int32_t error, const char* name, const SockAddr& address,
                             uint32_t ms);

// Starts the resolver thread (later calls do nothing).
void dns_start();
bool dns_is_started();
// Stops and joins the resolver thread; queued lookups are dropped unreported.
void dns_stop();

// Resolves `host` for `port`: from the cache at once, else queued.
void dns_resolve_async(const char* host, uint16_t port, uint32_t flags, void* owner, uint64_t user,
                       DnsCallback callback);
// Asks for the name of an address; the callback gets the name found (or the
// system's error code) and the address.
void dns_resolve_reverse(const SockAddr& address, uint32_t flags, void* owner, uint64_t user, DnsCallback callback);
// Reads "host:port" (or "[v6 address]:port"): the host is not empty and the
// port a decimal number from 0 to 65535 with nothing after it. False, with
// the outputs untouched, for anything else.
bool dns_parse_host_port(const char* text, qstring* host, uint16_t* port);
// dns_parse_host_port, then dns_resolve_async for the owner (user value 0);
// false, with nothing queued, when the text does not parse.
bool dns_resolve_host_port(const char* text, void* owner, DnsCallback callback, uint32_t flags);

// Every queued, running or finished lookup of the owner loses its callback.
void dns_cancel_requests(void* owner);
// Calls the requesters of finished lookups (network thread, network lock held).
void dns_deliver_results();
// Marks an address of the cached answers as failed or good again.
void dns_mark_address(const SockAddr& address, bool good);
// The first address of the host's fresh cache entry not marked failed.
bool dns_first_good_address(const char* host, SockAddr* out);

// The system lookup the resolver thread calls: fills up to `max` addresses
// (port set) and their count; 0 or the error. Tests install their own.
using DnsLookup = int32_t (*)(const char* host, uint16_t port, bool ipv4_only, SockAddr* out, int max, int* count);
void dns_set_lookup(DnsLookup lookup);  // null: the system's getaddrinfo
// The reverse lookup: the name of the address into `name` (NUL-terminated,
// at most `size` bytes); 0 or the error. Null: the system's getnameinfo.
using DnsReverseLookup = int32_t (*)(const SockAddr& address, char* name, size_t size);
void dns_set_reverse_lookup(DnsReverseLookup lookup);
// Whether lookups may answer IPv6 addresses: some interface of the machine
// has an IPv6 address (its loopback's ::1 included), and kDnsIpv4Only is not
// asked. Tests may decide it (-1: ask the interfaces again).
void dns_set_ipv6_installed(int installed);
// Empties the cache.
void dns_clear_cache();
