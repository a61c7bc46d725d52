// The merge gate of one folder: at most five merges run at once, a merge
// that has begun to change local state runs alone, and the first message of
// a merge that cannot start yet waits here and is delivered again, as a
// message of its request, when a running merge ends. A waiting message
// counts as waiting on its request (which stops reading at its bound), and
// only so many wait. Sync thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/templates.h"
#include "net/TcpSocket.h"
#include "sync/SyncTcpReq.h"

class BencEntity;
class SyncThreadMessage;

class ConcurrentMergeController {
 public:
  static constexpr size_t kMaxActive = 5;
  // First messages that may wait at once: each device runs at most one
  // merge with this one at a time, so only a crowd of devices starting
  // merges together comes near it.
  static constexpr size_t kMaxQueued = 64;

  // Where a released message goes: the process's sync thread unless a
  // caller (a test) installs another destination. It takes ownership.
  using Poster = std::function<void(SyncThreadMessage*)>;

  ConcurrentMergeController();
  ~ConcurrentMergeController();
  ConcurrentMergeController(const ConcurrentMergeController&) = delete;
  ConcurrentMergeController& operator=(const ConcurrentMergeController&) = delete;

  void SetPoster(Poster poster) { poster_ = std::move(poster); }
  // How the gate gives up a request (TakeExclusive, CancelAll): Cancel,
  // unless the owner installs its own, which then also drops what it keeps
  // for the request's merge. It is called after the request has left the
  // gate.
  using Canceller = std::function<void(SyncTcpReq*)>;
  void SetCanceller(Canceller canceller) { canceller_ = std::move(canceller); }

  // No merge runs alone and fewer than five run.
  bool CanStart() const;
  // A merge that starts now.
  void Add(SyncTcpReq* request);
  // Keeps the message (bencoded) until the gate lets it through; false
  // (counted and logged) when kMaxQueued wait already: the caller gives the
  // request up.
  bool Queue(const BencEntity& message, SyncTcpReq* request);
  // The request's merge now runs alone: every other running merge is
  // cancelled and forgotten.
  void TakeExclusive(SyncTcpReq* request);
  // The request's merge ended; when the gate then has room, the oldest
  // waiting message is released (one per call).
  void Remove(SyncTcpReq* request);
  // Cancels every running and waiting request and forgets them.
  void CancelAll();

  size_t ActiveCount() const { return active_.size(); }
  size_t QueuedCount() const { return queued_.size(); }
  SyncTcpReq* GetExclusive() const { return exclusive_; }

 private:
  // A request kept alive by a hold, with the bytes of its waiting message.
  struct MergeRequest {
    explicit MergeRequest(SyncTcpReq* request);
    SyncTcpReq* request;
    TcpSocketHold hold;
    SyncTcpReqWaiting waiting;
    CharBuffer message;
  };

  void GiveUp(SyncTcpReq* request);

  std::vector<std::unique_ptr<MergeRequest>> active_;
  std::vector<std::unique_ptr<MergeRequest>> queued_;
  SyncTcpReq* exclusive_ = nullptr;
  Poster poster_;
  Canceller canceller_;
};
