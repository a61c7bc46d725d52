// The store of web sessions: a list of confirmed sessions (most recently
// used first, at most 10), per-address holders of sessions that no later
// request has confirmed yet (at most 5 each, at most 10 holders), and the
// cache of sessions that stay signed in. It finds the session of each
// request, flushes queued events to parked requests on every turn of the
// network loop, and stops idle sessions from listening once a second.
// Sessions that leave the store are destroyed on the sync thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"
#include "http/WebUIGuid.h"

class HttpSessionConnection;
class SessionCache;
class SyncCoreListener;
class WebUISession;

namespace WebCache {

constexpr size_t kMaxActive = 10;
constexpr size_t kMaxHolders = 10;
constexpr size_t kMaxPerHolder = 5;
// Holders lose their expired sessions at most this often.
constexpr int64_t kPruneInterval = 300;

// Match modes: by name (0), or by name and client address bytes (1).
enum : int { kByName = 0, kByNameAndAddress = 1 };

// The session named `*guid` (network lock held): a confirmed one, a pending
// one (which it confirms once its cookie has gone out), or one brought back
// from the cache. With `create` and an address, a new session otherwise,
// whose fresh name is written to `*guid`. Null when none.
WebUISession* FindSession(WebUIGuid* guid, bool create, const SockAddr* address, int mode);
// A "sessionid" text: the session of that name and address, never created.
WebUISession* FindSessionById(const char* text, const SockAddr& address);
// Takes a parked request out of every listening session.
bool ReleaseRequest(HttpSessionConnection* connection);
// Answers parked requests with queued events (network loop, every turn).
void FlushPendingEvents();
// Idle checks of every session (core lock held; once a second).
void CheckIdleSessions();

// FlushPendingEvents as a turn hook of the network loop.
void FlushTurnHook(void* context, bool second_tick, uint32_t elapsed_ms);
// The core listener whose seconds tick runs CheckIdleSessions.
SyncCoreListener* IdleCheckListener();

// A change of the web password ends every session, save the one that made
// it: a session reaches the interface by its name alone ("sessionid"), so
// one opened with the old password must not outlive it. The store compares
// the stored credential with the one it saw last on every look-up (a change
// made elsewhere ends them all), and the messages that run the interface's
// actions and the API's requests call this after each one with the session
// the request acted for (network lock held).
void CheckCredential(const WebUIGuid* keep);
// Ends every session but `keep` (none: all), in the store and in the cache;
// the number ended.
size_t EndSessionsExcept(const WebUIGuid* keep);

// The cache ("webcache.dat" in the storage folder unless a test names
// another file with SetCachePath before the first use).
SessionCache& Cache();
void SetCachePath(const char* path);
// Every session out of the store (destroyed on the sync thread); the cache
// forgotten.
void Clear();
size_t ActiveCount();
size_t PendingCount();

}  // namespace WebCache
