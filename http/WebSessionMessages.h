// The sync-thread messages of web sessions: a session's registration as a
// core listener, and its destruction. Sessions die only on the sync thread,
// where the core delivers its events, so none is freed while an event is
// being delivered to it.
#pragma once

class WebUISession;

// Posts the registration (WebUISession::Subscribe).
void post_session_subscribe(WebUISession* session);
// Posts the destruction; the session must be out of every list. A message
// the stopping sync thread drops destroys the session itself, unless it is
// a listener and the network lock is held (the lock order forbids the core
// lock then): such a session is kept until the process ends.
void post_session_delete(WebUISession* session);
