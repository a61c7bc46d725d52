// The web session store (see webcache.h).
#include "http/webcache.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "http/HttpSessionConnection.h"
#include "http/SessionCache.h"
#include "http/WebSessionMessages.h"
#include "http/WebUISession.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncCoreListener.h"

namespace {

// Pending sessions of one client address (port not compared).
struct WebUIGuestSessions {
  // Only the 16 address bytes are compared, so two ports of one client share a holder.
  SockAddr address;
  std::deque<WebUISession*> sessions;  // most recent first
};

// Holds the active sessions, the pending sessions grouped by address, the prune timer, the lazily
// made persistent cache and a snapshot of the credential. All of it sits under the network lock.
struct Store {
  std::deque<WebUISession*> active;  // most recently used first
  std::deque<std::unique_ptr<WebUIGuestSessions>> holders;
  bool prune_started = false;
  // Seconds-clock value of the last prune pass.
  int64_t prune_mark = 0;
  std::unique_ptr<SessionCache> cache;
  qstring cache_path;
  // The stored credential the sessions were made under (salt and digest).
  std::string credential;
  // False until the first CheckCredential call. That call only records the credential and ends no
  // sessions.
  bool credential_seen = false;
};

// Guarded by the network lock; never destroyed (the network thread may
// outlive statics).
Store& store() {
  static auto* s = new Store;
  return *s;
}

bool same_address(const SockAddr& a, const SockAddr& b) { return memcmp(a.addr, b.addr, 16) == 0; }

// The stored web credential as one text: a new password draws a new salt,
// so any change of it changes this.
std::string credential_now() {
  const WebUISettings& w = g_webui_settings;
  // The newline keeps the salt and the digest apart, so salt "ab" with digest "c" differs from
  // salt "a" with digest "bc".
  std::string text = w.salt ? w.salt : "";
  text += '\n';
  if (w.hashword.data) text.append(reinterpret_cast<const char*>(w.hashword.data), w.hashword.length);
  return text;
}

// The session goes to post_session_delete rather than being deleted here. Callers drop their own
// pointer to it at once.
void destroy(WebUISession* s) { post_session_delete(s); }

void destroy_holder(std::unique_ptr<WebUIGuestSessions>& h) {
  for (WebUISession* s : h->sessions) destroy(s);
  h->sessions.clear();
}

// Pushes at the front, first removing from the back until fewer than
// `limit` remain.
void push_active(WebUISession* s) {
  std::deque<WebUISession*>& active = store().active;
  // When kMaxActive sessions are already held, the back one, the least recently used, is destroyed
  // before the new one goes in.
  while (active.size() >= WebCache::kMaxActive) {
    destroy(active.back());
    active.pop_back();
  }
  active.push_front(s);
}

// The holder of the address, moved (or made) at the front.
WebUIGuestSessions& holder_of(const SockAddr& address) {
  auto& holders = store().holders;
  // A found holder moves to the front, so the eviction below always drops the address touched
  // longest ago.
  for (auto it = holders.begin(); it != holders.end(); ++it) {
    if (!same_address((*it)->address, address)) continue;
    std::unique_ptr<WebUIGuestSessions> h = std::move(*it);
    holders.erase(it);
    holders.push_front(std::move(h));
    return *holders.front();
  }
  // A new address arriving when kMaxHolders holders exist drops the oldest holder along with every
  // pending session in it.
  while (holders.size() >= WebCache::kMaxHolders) {
    destroy_holder(holders.back());
    holders.pop_back();
  }
  auto h = std::make_unique<WebUIGuestSessions>();
  h->address = address;
  holders.push_front(std::move(h));
  return *holders.front();
}

void add_pending(WebUISession* s, const SockAddr& address) {
  WebUIGuestSessions& h = holder_of(address);
  // Each address keeps at most kMaxPerHolder pending sessions, and the oldest goes first.
  while (h.sessions.size() >= WebCache::kMaxPerHolder) {
    destroy(h.sessions.back());
    h.sessions.pop_back();
  }
  h.sessions.push_front(s);
}

void prune_holders(int64_t now) {
  Store& st = store();
  // The first call only starts the clock. After that, a pass runs once at least kPruneInterval
  // seconds have passed since the last one.
  if (!st.prune_started) {
    st.prune_started = true;
    st.prune_mark = now;
    return;
  }
  if (now - st.prune_mark < WebCache::kPruneInterval) return;
  st.prune_mark = now;
  for (auto it = st.holders.begin(); it != st.holders.end();) {
    std::erase_if((*it)->sessions, [now](WebUISession* s) {
      if (!s->Expired(now)) return false;
      destroy(s);
      return true;
    });
    // A holder whose sessions have all expired is removed with them.
    if ((*it)->sessions.empty())
      it = st.holders.erase(it);
    else
      ++it;
  }
}

// A session answers a request of this mode from this address. A name
// request ("sessionid") must come from the session's own address, wherever
// the session is kept.
bool matches(const WebUISession& s, const WebUIGuid& guid, const SockAddr* address, int mode) {
  if (!(s.guid == guid)) return false;
  // In any other mode the guid alone is enough.
  return mode != WebCache::kByNameAndAddress || (address && same_address(s.peer, *address));
}

WebUISession* find_active(const WebUIGuid& guid, const SockAddr* address, int mode, int64_t now) {
  std::deque<WebUISession*>& active = store().active;
  for (auto it = active.begin(); it != active.end();) {
    WebUISession* s = *it;
    // Expired sessions met before the match are destroyed on the way, so each lookup also prunes
    // the front of the list.
    if (s->Expired(now)) {
      it = active.erase(it);
      destroy(s);
      continue;
    }
    if (!matches(*s, guid, address, mode)) {
      ++it;
      continue;
    }
    // A hit refreshes the session's time and rewrites a stay-signed-in session to the cache. It
    // then moves the session to the front, which keeps the list in least-recently-used order for
    // push_active.
    s->last_updated = now;
    if (s->flags & WebUISession::kStaySignedIn) WebCache::Cache().StoreSession(*s);
    active.erase(it);
    active.push_front(s);
    return s;
  }
  return nullptr;
}

WebUISession* find_pending(const WebUIGuid& guid, const SockAddr& address, int mode, int64_t now) {
  auto& holders = store().holders;
  for (auto h = holders.begin(); h != holders.end(); ++h) {
    WebUISession* found = nullptr;
    std::deque<WebUISession*>& sessions = (*h)->sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
      WebUISession* s = *it;
      if (s->Expired(now)) {
        it = sessions.erase(it);
        destroy(s);
        continue;
      }
      if (matches(*s, guid, &address, mode)) {
        found = s;
        sessions.erase(it);
        break;
      }
      ++it;
    }
    if (!found) continue;
    // A holder left empty by the removal is dropped. Otherwise it moves to the front as recently
    // used.
    if (sessions.empty()) {
      holders.erase(h);
    } else {
      std::unique_ptr<WebUIGuestSessions> moved = std::move(*h);
      holders.erase(h);
      holders.push_front(std::move(moved));
    }
    if (found->flags & WebUISession::kNew) {
      // Its cookie has not gone out yet: still pending.
      add_pending(found, address);
    } else {
      // A session whose cookie has gone out and which is asked for again stops being pending and
      // becomes active.
      found->flags &= static_cast<uint8_t>(~WebUISession::kPending);
      push_active(found);
    }
    return found;
  }
  return nullptr;
}

}  // namespace

namespace WebCache {

WebUISession* FindSession(WebUIGuid* guid, bool create, const SockAddr* address, int mode) {
  // The credential is checked first so that sessions of a changed password are ended before any
  // lookup. After that come active, pending, then the persistent cache.
  qv_assert(network_lock_held());
  CheckCredential(nullptr);
  int64_t now = seconds_clock();
  prune_holders(now);
  if (!guid->empty()) {
    // Without an address, only the persistent cache is searched.
    if (address) {
      if (WebUISession* s = find_active(*guid, address, mode, now)) return s;
      if (WebUISession* s = find_pending(*guid, *address, mode, now)) return s;
    }
    const SessionRecord* r = Cache().Find(*guid);
    // In name-and-address mode, a cached record is restored only if its stored peer matches the
    // caller. Other modes restore by guid alone.
    bool restorable = mode != kByNameAndAddress || (address && r && same_address(r->peer, *address));
    if (restorable) {
      if (WebUISession* s = Cache().RestoreSession(*guid)) {
        push_active(s);
        return s;
      }
    }
  }
  // A new session writes a newly generated name into *guid for the caller. It starts pending under
  // its address.
  if (!address || !create) return nullptr;
  if (!guid->generate()) return nullptr;
  auto* s = new WebUISession(*guid);
  s->peer = *address;
  add_pending(s, *address);
  return s;
}

WebUISession* FindSessionById(const char* text, const SockAddr& address) {
  WebUIGuid guid;
  // Text that does not parse yields null. This lookup never creates a session.
  if (!guid.parse(text)) return nullptr;
  return FindSession(&guid, false, &address, kByNameAndAddress);
}

void CheckCredential(const WebUIGuid* keep) {
  qv_assert(network_lock_held());
  Store& st = store();
  std::string credential = credential_now();
  if (st.credential_seen && credential == st.credential) return;
  bool changed = st.credential_seen;
  st.credential = credential;
  st.credential_seen = true;
  // Only a change after a credential has already been recorded ends sessions.
  if (!changed) return;
  // An empty keep guid counts as none, so every session ends.
  size_t ended = EndSessionsExcept(keep && !keep->empty() ? keep : nullptr);
  log_write("Web interface: the password changed; %d other session(s) ended", static_cast<int>(ended));
}

size_t EndSessionsExcept(const WebUIGuid* keep) {
  qv_assert(network_lock_held());
  Store& st = store();
  auto ends = [keep](WebUISession* s) {
    if (keep && s->guid == *keep) return false;
    destroy(s);
    return true;
  };
  // The count covers in-memory sessions only; cached records removed below are not added to it.
  size_t ended = std::erase_if(st.active, ends);
  for (auto& h : st.holders) ended += std::erase_if(h->sessions, ends);
  std::erase_if(st.holders, [](const std::unique_ptr<WebUIGuestSessions>& h) { return h->sessions.empty(); });
  // Sessions kept to stay signed in would come back by their name.
  SessionCache& cache = Cache();
  cache.LoadOnce();
  // Guids are gathered before removal, since Remove would shift the indices being walked.
  std::vector<WebUIGuid> cached;
  for (size_t i = 0; i < cache.size(); i++)
    if (!keep || !(cache.At(i).guid == *keep)) cached.push_back(cache.At(i).guid);
  for (const WebUIGuid& g : cached) cache.Remove(g);
  // The cache file is rewritten only when a record was removed.
  if (!cached.empty()) cache.Save();
  return ended;
}

bool ReleaseRequest(HttpSessionConnection* connection) {
  qv_assert(network_lock_held());
  bool any = false;
  // Only active sessions are searched; pending ones are never listening here.
  for (WebUISession* s : store().active)
    if (s->listening() && s->RemoveWaitingRequest(connection)) any = true;
  return any;
}

void FlushPendingEvents() {
  qv_assert(network_lock_held());
  for (WebUISession* s : store().active)
    if (s->listening()) s->SendQueuedEvents();
}

void CheckIdleSessions() {
  CoreLock core;  // before the network lock, as sessions unsubscribe under both
  NetworkLock lock;
  Store& st = store();
  for (WebUISession* s : st.active) s->CheckIdle();
  for (auto& h : st.holders)
    for (WebUISession* s : h->sessions) s->CheckIdle();
}

// The hook's arguments are ignored. It must run with the network lock held, which
// FlushPendingEvents asserts.
void FlushTurnHook(void*, bool, uint32_t) { FlushPendingEvents(); }

SyncCoreListener* IdleCheckListener() {
  struct IdleCheck : SyncCoreListener {
    void OnSecondsTick(int64_t) override { CheckIdleSessions(); }
  };
  // A single listener is made on first call and never destroyed.
  static auto* listener = new IdleCheck;
  return listener;
}

SessionCache& Cache() {
  Store& st = store();
  // The cache is made on first use from cache_path. SetCachePath resets it, so the next use opens
  // the new path.
  if (!st.cache) st.cache = std::make_unique<SessionCache>(st.cache_path.c_str());
  return *st.cache;
}

void SetCachePath(const char* path) {
  NetworkLock lock;
  store().cache_path = path ? path : "";
  store().cache.reset();
}

void Clear() {
  NetworkLock lock;
  Store& st = store();
  for (WebUISession* s : st.active) destroy(s);
  st.active.clear();
  for (auto& h : st.holders) destroy_holder(h);
  st.holders.clear();
  // The prune timer restarts on the next lookup. The credential snapshot is kept, so clearing ends
  // nothing more later.
  st.prune_started = false;
  st.cache.reset();
}

size_t ActiveCount() {
  NetworkLock lock;
  return store().active.size();
}

size_t PendingCount() {
  NetworkLock lock;
  size_t n = 0;
  for (auto& h : store().holders) n += h->sessions.size();
  return n;
}

}  // namespace WebCache
