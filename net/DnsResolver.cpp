// The resolver thread, its queue and its cache (see DnsResolver.h).
#include "net/DnsResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/Mutex.h"
#include "foundation/NetInterfaces.h"
#include "foundation/Random.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "foundation/templates.h"

namespace {

// This is also the width of the failed byte: one bit per address.
constexpr int kMaxAddresses = 8;
// Entries older than this are erased by cache_find the next time the cache is scanned.
constexpr int64_t kCacheSeconds = 3600;

// One lookup. Owner, user and callback are handed back when it is delivered. A null callback means
// the request was cancelled, but it is still freed at delivery.
struct DnsRequest {
  void* owner = nullptr;
  uint64_t user = 0;
  DnsCallback callback = nullptr;
  uint32_t flags = 0;
  int32_t error = 0;
  std::string name;
  uint16_t port = 0;
  SockAddr address;
  // How long the lookup took in ticks; for a cache hit, the time the lookup that filled the entry
  // took.
  uint32_t ms = 0;
};

struct DnsCacheEntry {
  int64_t created = 0;
  uint32_t duration = 0;
  std::string name;
  SockAddr addresses[kMaxAddresses];
  int count = 0;
  // Bit i marks addresses[i] as failed, as set by dns_mark_address.
  uint8_t failed = 0;  // bit per address
};

// The state shared by the resolver thread and its callers. The queues, running, the cache and the
// lookup hooks are touched only under the mutex.
struct Resolver {
  RecursiveMutex mutex;
  Event* wake = nullptr;
  Thread thread;
  std::atomic<bool> stop{false};
  // Queue holds pending requests and finished holds results waiting for dns_deliver_results.
  // Running is the request being looked up outside the mutex, so that dns_cancel_requests can
  // still clear its callback.
  std::deque<DnsRequest*> queue;
  std::deque<DnsRequest*> finished;
  DnsRequest* running = nullptr;
  std::list<DnsCacheEntry> cache;  // newest first
  DnsLookup lookup = nullptr;
  DnsReverseLookup reverse = nullptr;
  // -1 means the interfaces are probed; 0 or 1 is a value forced by dns_set_ipv6_installed.
  std::atomic<int> ipv6_installed{-1};
};

Resolver* g_resolver = nullptr;

// Allocated once and never deleted, so the state outlives static destruction.
Resolver& R() {
  static Resolver* r = new Resolver;
  return *r;
}

// Returns 0 with count > 0, otherwise a positive error. For EAI_SYSTEM the error is errno; any
// code that is not positive becomes 1.
int32_t system_lookup(const char* host, uint16_t port, bool ipv4_only, SockAddr* out, int max, int* count) {
  struct addrinfo hints = {};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Eight bytes hold the longest port, "65535", plus its terminator.
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, service, &hints, &res);
  *count = 0;
  if (rc != 0) {
    int32_t err = rc == EAI_SYSTEM ? errno : rc;
    return err > 0 ? err : 1;
  }
  for (struct addrinfo* a = res; a && *count < max; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SockAddr s = SockAddr::from_sockaddr(a->ai_addr);
    // Mapped addresses are stored as IPv4, so dns_mark_address and pick_address see one family for
    // them.
    if (s.is_v4_mapped()) s = s.to_v4();
    out[(*count)++] = s;
  }
  freeaddrinfo(res);
  // A result with no IPv4 or IPv6 address counts as failure 1.
  return *count ? 0 : 1;
}

int32_t system_reverse_lookup(const SockAddr& address, char* name, size_t size) {
  sockaddr_storage ss;
  uint32_t length = address.to_sockaddr(&ss);
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), length, name, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NAMEREQD);
  if (rc == 0) return 0;
  int32_t err = rc == EAI_SYSTEM ? errno : rc;
  return err > 0 ? err : 1;
}

// Whether some interface has an IPv6 address (asked on every lookup, as
// addresses come and go).
bool ipv6_installed(Resolver& r) {
  int forced = r.ipv6_installed.load();
  if (forced >= 0) return forced != 0;
  for (const auto& entry : get_interface_macs(kIfOnlyV6))
    if (!entry.second.addresses.empty()) return true;
  return false;
}

// Under the mutex: the first fresh entry for the name; stale ones go.
DnsCacheEntry* cache_find(Resolver& r, const std::string& name) {
  int64_t now = seconds_clock();
  for (auto it = r.cache.begin(); it != r.cache.end();) {
    // Expired entries are erased as the scan passes them, so the cache shrinks only here and in
    // dns_clear_cache.
    if (now - it->created > kCacheSeconds) {
      it = r.cache.erase(it);
      continue;
    }
    // Entries are pushed at the front, so the first match is the newest entry.
    if (it->name == name) return &*it;
    ++it;
  }
  return nullptr;
}

// An address of the entry not marked failed, IPv6 first, at random among
// equals; when all failed the marks are cleared. Error 1 when it has none.
int32_t pick_address(DnsCacheEntry& e, SockAddr* out) {
  *out = SockAddr::any();
  // Two passes. For example, with three addresses all marked failed, the first pass finds none,
  // clears the marks, and the second pass picks one. An entry with one IPv6 and two IPv4 addresses
  // yields the IPv6 one unless it is marked.
  if (e.count == 0) return 1;
  for (int pass = 0; pass < 2; pass++) {
    int v6[kMaxAddresses], v4[kMaxAddresses], n6 = 0, n4 = 0;
    for (int i = 0; i < e.count; i++) {
      if (e.failed & (1u << i)) continue;
      if (e.addresses[i].is_v4())
        v4[n4++] = i;
      else
        v6[n6++] = i;
    }
    if (n6) {
      *out = e.addresses[v6[random_u32() % static_cast<uint32_t>(n6)]];
      return 0;
    }
    if (n4) {
      *out = e.addresses[v4[random_u32() % static_cast<uint32_t>(n4)]];
      return 0;
    }
    e.failed = 0;
  }
  return 1;
}

// Each turn first publishes the previous result under the mutex (the request to finished, a new
// entry to the cache), then takes the next request.
void* resolver_main(void*) {
  Resolver& r = R();
  DnsRequest* done = nullptr;
  DnsCacheEntry* made = nullptr;
  for (;;) {
    {
      ScopedLock<RecursiveMutex> lock(r.mutex);
      // Finished is filled at the front, so dns_deliver_results runs the newest result first.
      if (done) r.finished.push_front(done);
      if (made) {
        r.cache.push_front(std::move(*made));
        delete made;
      }
      done = nullptr;
      made = nullptr;
      r.running = nullptr;
      // Stop is checked after publishing, so a completed request ends up in finished and dns_stop
      // frees it.
      if (r.stop.load()) return nullptr;
      // The mutex is released while waiting; after waking, the loop checks stop and the queue
      // again.
      if (r.queue.empty()) {
        r.mutex.unlock();
        WaitForEvent(r.wake, -1);
        r.mutex.lock();
        continue;
      }
      done = r.queue.front();
      r.queue.pop_front();
      r.running = done;
      // A cache hit is answered under the mutex; the continue publishes it on the next turn. A
      // request cancelled before this point skips the lookup entirely.
      if (done->callback && !(done->flags & kDnsReverse)) {
        if (DnsCacheEntry* e = cache_find(r, done->name)) {
          done->error = pick_address(*e, &done->address);
          done->ms = e->duration;
          continue;
        }
      }
    }
    // Outside the mutex: the system resolver may block for seconds.
    if (!done->callback) continue;
    uint32_t start = get_tick_count();
    if (done->flags & kDnsReverse) {
      // Any reverse lookup, including a hook, leaves the name terminated by the forced last byte.
      char name[1025] = {};
      DnsReverseLookup reverse = r.reverse ? r.reverse : system_reverse_lookup;
      int32_t err = reverse(done->address, name, sizeof name);
      name[sizeof name - 1] = 0;
      done->ms = get_tick_count() - start;
      done->error = err;
      if (!err) done->name = name;
      continue;
    }
    SockAddr found[kMaxAddresses];
    int count = 0;
    DnsLookup lookup = r.lookup ? r.lookup : system_lookup;
    // IPv4 only when the flag asks for it or when no interface has an IPv6 address.
    bool ipv4_only = (done->flags & kDnsIpv4Only) || !ipv6_installed(r);
    int32_t err = lookup(done->name.c_str(), done->port, ipv4_only, found, kMaxAddresses, &count);
    done->ms = get_tick_count() - start;
    // On failure made stays null, so nothing is cached, and the address is set to the unspecified
    // one.
    if (err || count == 0) {
      done->error = err ? err : 1;
      done->address = SockAddr::any();
      continue;
    }
    made = new DnsCacheEntry;
    made->created = seconds_clock();
    made->duration = done->ms;
    made->name = done->name;
    // The clamp keeps a lookup hook that reports more than the maximum within the array.
    made->count = count > kMaxAddresses ? kMaxAddresses : count;
    for (int i = 0; i < made->count; i++) made->addresses[i] = found[i];
    done->error = pick_address(*made, &done->address);
    // With kDnsNoCache the picked address is delivered, but the entry is thrown away.
    if (done->flags & kDnsNoCache) {
      delete made;
      made = nullptr;
    }
  }
}

DnsRequest* new_request(void* owner, uint64_t user, DnsCallback callback, uint32_t flags) {
  auto* q = new DnsRequest;
  q->owner = owner;
  q->user = user;
  q->callback = callback;
  q->flags = flags;
  return q;
}

// Queues the request (in front, newest first, unless kDnsAppend) and wakes
// the resolver thread. The mutex may be held already.
void enqueue(Resolver& r, DnsRequest* q) {
  {
    // The mutex is recursive because dns_resolve_async calls this with the mutex already held.
    ScopedLock<RecursiveMutex> lock(r.mutex);
    if (q->flags & kDnsAppend)
      r.queue.push_back(q);
    else
      r.queue.push_front(q);
  }
  // Wake is null until dns_start runs; a request queued before then waits in the queue until the
  // thread starts.
  if (r.wake) SetEvent(r.wake);
}

}  // namespace

void dns_start() {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  // A second start changes nothing. The event is made once and reused after a stop.
  if (g_resolver) return;
  if (!r.wake) r.wake = CreateEvent(false, false);
  r.stop = false;
  // If the thread cannot start, g_resolver stays null, so dns_is_started is false and dns_stop
  // returns at once.
  if (!r.thread.start(resolver_main, nullptr)) {
    log_error("Can't start the name resolver thread");
    return;
  }
  g_resolver = &r;
}

bool dns_is_started() { return g_resolver != nullptr; }

void dns_stop() {
  Resolver& r = R();
  {
    ScopedLock<RecursiveMutex> lock(r.mutex);
    if (!g_resolver) return;
    // The thread sees the stop at the top of its next turn, after it finishes any lookup in
    // progress.
    r.stop = true;
    SetEvent(r.wake);
  }
  // The join happens outside the mutex, because the thread must take the mutex to exit.
  r.thread.join();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  // Requests still queued or finished are freed without their callbacks running. The cache is
  // kept.
  for (DnsRequest* q : r.queue) delete q;
  for (DnsRequest* q : r.finished) delete q;
  r.queue.clear();
  r.finished.clear();
  g_resolver = nullptr;
}

void dns_resolve_async(const char* host, uint16_t port, uint32_t flags, void* owner, uint64_t user,
                       DnsCallback callback) {
  Resolver& r = R();
  std::string name = host ? host : "";
  r.mutex.lock();
  // A cache hit calls the callback right away, on the caller's thread, before this function
  // returns.
  if (DnsCacheEntry* e = cache_find(r, name)) {
    SockAddr a;
    int32_t err = pick_address(*e, &a);
    uint32_t ms = e->duration;
    std::string found_name = e->name;
    // The results are copied before unlocking, because another thread may erase the entry once the
    // mutex is free.
    r.mutex.unlock();
    callback(owner, user, err, found_name.c_str(), a, ms);
    return;
  }
  DnsRequest* q = new_request(owner, user, callback, flags);
  q->name = std::move(name);
  q->port = port;
  enqueue(r, q);
  r.mutex.unlock();
}

// Reverse lookups always go through the queue; the name found arrives in the callback's name
// argument.
void dns_resolve_reverse(const SockAddr& address, uint32_t flags, void* owner, uint64_t user, DnsCallback callback) {
  DnsRequest* q = new_request(owner, user, callback, flags | kDnsReverse);
  q->address = address;
  q->port = address.port;
  enqueue(R(), q);
}

// Examples: "host:80" gives "host" and 80, and "[::1]:443" gives "::1" and 443. "::1:80" is
// refused because the first colon leaves an empty host; "h:70000" and "h:123456" are refused as
// out of range.
bool dns_parse_host_port(const char* text, qstring* host, uint16_t* port) {
  if (!text) return false;
  const char* colon;
  const char* host_begin = text;
  const char* host_end;
  if (*text == '[') {
    const char* close = strchr(text, ']');
    if (!close || close[1] != ':') return false;
    host_begin = text + 1;
    host_end = close;
    colon = close + 1;
  } else {
    colon = strchr(text, ':');
    if (!colon) return false;
    host_end = colon;
  }
  if (host_end == host_begin) return false;
  const char* p = colon + 1;
  size_t digits = strlen(p);
  if (digits == 0 || digits > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  if (value > 65535) return false;
  *host = qstring(host_begin, static_cast<size_t>(host_end - host_begin));
  *port = static_cast<uint16_t>(value);
  return true;
}

bool dns_resolve_host_port(const char* text, void* owner, DnsCallback callback, uint32_t flags) {
  qstring host;
  uint16_t port = 0;
  if (!dns_parse_host_port(text, &host, &port)) return false;
  // The user value is always 0 here.
  dns_resolve_async(host.c_str(), port, flags, owner, 0, callback);
  return true;
}

// Cancelling only clears callbacks. The requests stay where they are and are freed when they are
// delivered or when dns_stop runs.
void dns_cancel_requests(void* owner) {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  for (DnsRequest* q : r.queue)
    if (q->owner == owner) q->callback = nullptr;
  for (DnsRequest* q : r.finished)
    if (q->owner == owner) q->callback = nullptr;
  if (r.running && r.running->owner == owner) r.running->callback = nullptr;
}

// Callbacks run with the recursive mutex held, so they may queue new lookups. Results finished
// meanwhile land in r.finished rather than in this batch.
void dns_deliver_results() {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  std::deque<DnsRequest*> batch;
  batch.swap(r.finished);
  for (DnsRequest* q : batch) {
    if (q->callback) q->callback(q->owner, q->user, q->error, q->name.c_str(), q->address, q->ms);
    delete q;
  }
}

void dns_mark_address(const SockAddr& address, bool good) {
  if (address.is_unspecified()) return;
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  // Marks the address in every cache entry that holds it, not just the first.
  for (DnsCacheEntry& e : r.cache)
    for (int i = 0; i < e.count; i++)
      if (e.addresses[i] == address) {
        if (good)
          e.failed &= static_cast<uint8_t>(~(1u << i));
        else
          e.failed |= static_cast<uint8_t>(1u << i);
      }
}

// Picks the first unmarked address in stored order, with no IPv6 preference, no randomness, and no
// clearing of the marks.
bool dns_first_good_address(const char* host, SockAddr* out) {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  DnsCacheEntry* e = cache_find(r, host ? host : "");
  if (!e) return false;
  for (int i = 0; i < e->count; i++)
    if (!(e->failed & (1u << i))) {
      *out = e->addresses[i];
      return true;
    }
  return false;
}

void dns_set_lookup(DnsLookup lookup) {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  r.lookup = lookup;
}

void dns_set_reverse_lookup(DnsReverseLookup lookup) {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  r.reverse = lookup;
}

// Storing -1 returns to probing the interfaces on each lookup.
void dns_set_ipv6_installed(int installed) { R().ipv6_installed.store(installed); }

void dns_clear_cache() {
  Resolver& r = R();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  r.cache.clear();
}
