// One browser's web session: its name (the "GUID=" cookie), its life times,
// the tokens it issues and checks, the queue of UI events it keeps for the
// page, and the page's parked "events" requests (long polling). The session
// store (webcache.h) owns sessions; they are destroyed only on the sync
// thread, by a message, so that the core never delivers to a freed one.
#pragma once

#include <cstdint>
#include <deque>

#include "DesktopUI/SyncUIEventCallbackListener.h"
#include "foundation/Mutex.h"
#include "foundation/SockAddr.h"
#include "http/SessionToken.h"
#include "http/WebUIGuid.h"

class HttpSessionConnection;

class WebUISession : public SyncUIEventCallbackListener {
 public:
  enum Flag : uint8_t {
    kKeyDrawn = 0x01,
    kSaltDrawn = 0x02,
    kNew = 0x04,      // its cookie has not been sent yet
    kPending = 0x08,  // no later request has carried its cookie yet
    kStaySignedIn = 0x10,
  };
  static constexpr size_t kMaxEvents = 25;
  static constexpr size_t kMaxWaiting = 5;
  // Life times from creation, in seconds, and the idle time after which a
  // session without parked requests stops listening to the core.
  static constexpr int64_t kPendingLife = 600;
  static constexpr int64_t kLife = 1209600;
  static constexpr int64_t kIdleSeconds = 31;
  // The answer to a parked request on a session that is new or pending.
  static constexpr int kNotInitialized = 506;

  explicit WebUISession(const WebUIGuid& guid);
  // Sync thread, core lock held (see WebSessionMessages.h).
  ~WebUISession() override;

  // A new token; draws the session's key and salt the first time.
  qstring MakeToken();
  // prefix + token + suffix.
  qstring MakeTokenPage(const char* prefix, const char* suffix);
  // Whether a request of this access kind may act with the token: a
  // "sessionid" request (kind 6) needs none.
  bool CheckToken(const char* text, size_t length, int32_t kind);

  // Queues the event while the session listens (newest first, the oldest
  // dropped beyond kMaxEvents). Core lock held.
  bool SendEvent(uint32_t id, const qstring& json, bool can_deferred) override;
  // Network lock held. 0, or kNotInitialized while the session is new or
  // pending. A sixth parked request makes the oldest fail with status 500.
  int AddWaitingRequest(HttpSessionConnection* connection);
  // True when it was parked (or the session is closing) and is no more.
  bool RemoveWaitingRequest(HttpSessionConnection* connection);
  // Answers the parked requests with the queued events, when both exist.
  void SendQueuedEvents();
  // Core lock held: after kIdleSeconds without a parked request the session
  // stops listening and drops its queue.
  void CheckIdle();

  // Sync thread, core lock held: registers the session as a core listener
  // when it still wants to listen (the message that a first parked request
  // posts).
  void Subscribe();

  bool Expired(int64_t now) const;
  bool listening() const { return listening_; }
  size_t queued_events() const;
  size_t waiting_requests() const { return waiting_.size(); }

  WebUIGuid guid;
  uint8_t flags = kNew | kPending;
  int64_t created = 0;
  int64_t last_updated = 0;
  SockAddr peer;
  SockAddr sock;
  // The User-Agent of the request that found it last, and two texts carried
  // to and from the session cache.
  qstring texts[3];

 private:
  struct Event {
    uint32_t id;
    qstring text;
    int64_t time;
  };
  void Unsubscribe();
  void Answer(HttpSessionConnection* connection, int status, const qstring& body);

  uint8_t key_[kSessionSecretBytes] = {};
  uint8_t salt_[kSessionSecretBytes] = {};
  mutable RecursiveMutex mutex_;                // guards events_
  std::deque<Event> events_;                    // newest first
  std::deque<HttpSessionConnection*> waiting_;  // newest first
  bool closing_ = false;
  bool listening_ = false;
  int64_t last_parked_ = 0;
};
