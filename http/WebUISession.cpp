// Tokens, the event queue and parked requests of a web session (see
// WebUISession.h).
#include "http/WebUISession.h"

#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/HttpSessionConnection.h"
#include "http/WebSessionMessages.h"
#include "net/network.h"
#include "runtime/CoreLock.h"

namespace {

constexpr uint32_t kLogWeb = 0x400;
const char kJson[] = "application/json; charset=utf-8";

// True only when the source filled all n bytes, so a short draw never marks a key or salt as
// drawn.
bool draw(uint8_t* out, size_t n) { return random_bytes(out, n) == n; }

}  // namespace

// created and last_updated start from the same clock reading.
WebUISession::WebUISession(const WebUIGuid& g) : guid(g) { created = last_updated = seconds_clock(); }

WebUISession::~WebUISession() {
  // Set first so that any RemoveWaitingRequest made from here on returns true without editing
  // waiting_, which this loop walks.
  closing_ = true;
  if (listening_) Unsubscribe();
  // Taken after Unsubscribe, which works through the core; parked connections are dropped without
  // a reply, each losing its hold once.
  NetworkLock lock;
  for (HttpSessionConnection* c : waiting_) {
    c->set_held(false);
    c->release_hold();
  }
  waiting_.clear();
}

// Key and salt are drawn lazily, once each. A failed draw returns an empty token and leaves its
// flag clear, so the next call tries again; a failed salt draw keeps the key already drawn.
qstring WebUISession::MakeToken() {
  if (!(flags & kKeyDrawn)) {
    if (!draw(key_, sizeof key_)) return qstring();
    flags |= kKeyDrawn;
  }
  if (!(flags & kSaltDrawn)) {
    if (!draw(salt_, sizeof salt_)) return qstring();
    flags |= kSaltDrawn;
  }
  return make_session_token(key_, salt_, seconds_clock());
}

qstring WebUISession::MakeTokenPage(const char* prefix, const char* suffix) {
  qstring token = MakeToken();
  // An empty token gives an empty page, not prefix plus suffix.
  if (token.empty()) return token;
  qstring page(prefix);
  page += token;
  page += suffix;
  return page;
}

// A session with no key has never issued a token, so none can match; the salt is passed only once
// it has been drawn.
bool WebUISession::CheckToken(const char* text, size_t length, int32_t kind) {
  if (kind == kHttpAccessSession) return true;
  if (!(flags & kKeyDrawn)) return false;
  return check_session_token(text, length, key_, (flags & kSaltDrawn) ? salt_ : nullptr, seconds_clock());
}

// The third argument is ignored. The network lock is taken before the queue mutex, and nothing is
// queued while the session does not listen.
bool WebUISession::SendEvent(uint32_t id, const qstring& json, bool) {
  NetworkLock lock;
  log_debug(kLogWeb, "WebUISession call callback %d, ListeningSyncEvents = %d", id, listening_ ? 1 : 0);
  if (!listening_) return false;
  ScopedLock<RecursiveMutex> guard(mutex_);
  while (events_.size() >= kMaxEvents) events_.pop_back();
  events_.push_front(Event{id, json, seconds_clock()});
  return true;
}

size_t WebUISession::queued_events() const {
  ScopedLock<RecursiveMutex> guard(mutex_);
  return events_.size();
}

// A closed or failed connection gets no bytes written, but its hold is released either way.
void WebUISession::Answer(HttpSessionConnection* c, int status, const qstring& body) {
  c->set_held(false);
  if (c->state() != kTcpClosed && !c->error()) {
    c->send_header(body.size(), status, kJson, nullptr, true, true, nullptr, false);
    c->write(body.data(), body.size());
    c->finish_response();
  }
  c->release_hold();
}

// A new session refuses its first parked request once, clearing kNew; a pending one refuses every
// request until kPending is cleared.
int WebUISession::AddWaitingRequest(HttpSessionConnection* c) {
  qv_assert(network_lock_held());
  if (flags & kPending) return kNotInitialized;
  if (flags & kNew) {
    flags &= static_cast<uint8_t>(~kNew);
    return kNotInitialized;
  }
  // The oldest sits at the back: with five parked, the oldest is answered with 500 before the
  // sixth is added.
  while (waiting_.size() >= kMaxWaiting) {
    HttpSessionConnection* oldest = waiting_.back();
    waiting_.pop_back();
    Answer(oldest, 500, "{\"error\": \"Too many open connections.  Closing the oldest one.\", \"status\": 500}");
  }
  waiting_.push_front(c);
  // Matched by release_hold in Answer, RemoveWaitingRequest or the destructor.
  c->add_hold();
  last_parked_ = seconds_clock();
  // Registration is posted to the sync thread rather than done here, since this runs under the
  // network lock.
  if (!listening_) {
    listening_ = true;
    post_session_subscribe(this);
    log_debug(kLogWeb, "****** WebUI Added as listener: %p (count=%d)", static_cast<void*>(this),
              static_cast<int>(waiting_.size()));
  }
  return 0;
}

bool WebUISession::RemoveWaitingRequest(HttpSessionConnection* c) {
  qv_assert(network_lock_held());
  // While closing, the destructor releases every hold itself, so the request counts as removed.
  if (closing_) return true;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it != c) continue;
    waiting_.erase(it);
    c->release_hold();
    return true;
  }
  return false;
}

void WebUISession::SendQueuedEvents() {
  qv_assert(network_lock_held());
  ScopedLock<RecursiveMutex> guard(mutex_);
  if (waiting_.empty() || events_.empty()) return;
  BencEntity reply;
  reply.init_dict();
  BencEntity* list = reply.set_list("value");
  // Walked from the back, so the reply lists events oldest first.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    BencEntity* e = list->list_append_dict();
    e->set_int64("id", it->id);
    e->set_string("value", it->text.data(), static_cast<int64_t>(it->text.size()));
    e->set_int64("time", it->time);
  }
  events_.clear();
  qstring body = reply.to_json_string();
  // waiting_ is emptied before any answer is sent, and the requests are answered oldest first.
  std::deque<HttpSessionConnection*> answered;
  answered.swap(waiting_);
  for (auto it = answered.rbegin(); it != answered.rend(); ++it) Answer(*it, 200, body);
}

void WebUISession::CheckIdle() {
  // The core lock first: unsubscribing takes it, and it must never be taken
  // for the first time under the network lock.
  CoreLock core;
  NetworkLock lock;
  // Example: last parked at 100 s, nothing waiting; at 130 s the session keeps listening, at 131 s
  // (31 s idle) it drops its queue and unsubscribes.
  if (!waiting_.empty() || !listening_ || seconds_clock() - last_parked_ < kIdleSeconds) return;
  {
    ScopedLock<RecursiveMutex> guard(mutex_);
    events_.clear();
  }
  Unsubscribe();
}

void WebUISession::Subscribe() {
  // listening_ may have been cleared by CheckIdle, or destruction begun, after the message was
  // posted.
  if (!listening_ || closing_) return;
  if (SyncManager* m = SyncManager::ExistingInstance()) m->AddListener(this, "WebCache");
}

void WebUISession::Unsubscribe() {
  // listening_ is cleared even when no manager exists any more.
  if (SyncManager* m = SyncManager::ExistingInstance()) m->RemoveListener(this);
  listening_ = false;
}

// From creation: a pending session created at 0 s expires at 600 s, any other at 1209600 s.
bool WebUISession::Expired(int64_t now) const { return now - created >= ((flags & kPending) ? kPendingLife : kLife); }
