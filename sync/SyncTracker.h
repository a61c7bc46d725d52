// The tracker client: each announcing folder (its discovery) registers with
// the tracker its configuration chose and asks it for the folder's other
// devices every 301 seconds, at once when the chosen tracker changes, and at
// once after the connections to its tracker failed. One TCP and one zRT
// connection per tracker serve every folder (sync/TrackerTcpConn.h); until
// the zRT one is connected each request goes over both. Registrations
// belong to the sync thread (core lock held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class BencEntity;
class FolderKey;

// Who hears the tracker's answer for its folder (the folder's discovery).
class TrackerCallback {
 public:
  virtual ~TrackerCallback() = default;
  virtual void OnTrackerResponse(BencEntity& answer) = 0;
};

class SyncTracker {
 public:
  // A registration asks again once this is over.
  static constexpr int64_t kAnnounceSeconds = 300;

  // `tracker`: the folder configuration's choice for the folder, the any
  // address when it lists none (then nothing happens). Asks when the
  // callback has no registration, when the tracker changed, when the last
  // request is over kAnnounceSeconds old, or when forced.
  static void Announce(const FolderKey& key, const SockAddr& tracker, TrackerCallback* callback,
                       const std::vector<qstring>& labels, bool force);
  // The callback's registration goes (its discovery ends).
  static void Unregister(TrackerCallback* callback);
  // Every registration goes and every tracker connection closes (a network
  // change).
  static void Clear();
  // Keep-alives of the tracker connections (once a second).
  static void SecondsTick();
  // An answer: the tracker's clock, then the registration of its "share"
  // hears it; an answer over zRT ends the TCP connection to that tracker.
  static void OnResponse(const uint8_t* body, size_t length, const SockAddr& tracker, bool zrt);
  // A connection ended: once neither transport to the tracker is left, its
  // folders ask again at their next announce.
  static void OnError(const SockAddr& tracker, bool zrt);
  // Some folder has announced since the process started (warning 11 counts
  // from then).
  static bool Announced();
  static size_t RegistrationCount();
};
