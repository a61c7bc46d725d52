// Tracker registrations, requests and answers (see SyncTracker.h).
#include "sync/SyncTracker.h"

#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/LocalInterface.h"
#include "net/Transports.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "sync/FolderHost.h"
#include "sync/PeerID.h"
#include "sync/TrackerTcpConn.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint32_t kLogMask = 1;

// One entry per callback, since Announce finds entries by callback alone. The share id is copied
// from the key at the first announce and kept after that. last_announce holds seconds_clock
// seconds and is reset each time a request goes out.
struct Registration {
  SockAddr tracker;
  TrackerCallback* callback;
  Vector<uint8_t> share;
  int64_t last_announce;
};

// Sync thread only; never destroyed, as folders may outlive statics.
std::vector<Registration>& registrations() {
  static auto* all = new std::vector<Registration>;
  return *all;
}

// This is set by the first Announce that passes its argument checks. Nothing here clears it, Clear
// included.
bool g_announced = false;

void send_request(const Vector<uint8_t>& share, const SockAddr& tracker, const std::vector<qstring>& labels) {
  BencEntity request;
  request.init_dict();
  request.set_string("m", "get_peers");
  request.set_string("peer", PeerID::Own().data(), PeerID::kSize);
  request.set_bytes("share", share);
  SockAddr local = SockAddr::any();
  if (uint32_t ip = get_local_ip4()) {
    local = SockAddr::from_ip4(ip, static_cast<uint16_t>(g_settings.bind_port));
    Vector<uint8_t> compact;
    local.append_compact(compact, true);
    request.set_bytes("la", compact);
  }
  qstring joined;
  if (!labels.empty()) {
    BencEntity* list = request.set_list("labels");
    for (const qstring& label : labels) {
      list->list_append_string(label.c_str());
      if (!joined.empty()) joined += ",";
      joined += label;
    }
  }
  // The configured external port comes first. When it is zero, the transfer session's port is read
  // under the network lock. If both are zero, the request carries no "lp" key.
  uint16_t port = static_cast<uint16_t>(g_settings.external_port);
  if (port == 0) {
    NetworkLock lock;
    port = TorrentSession::Instance()->GetExternalPort(true);
  }
  if (port != 0) request.set_int("lp", port);

  const uint16_t tag = get_folder_log_id(share.begin(), static_cast<size_t>(share.size()));
  if (labels.empty())
    log_debug(kLogMask, "TRACKER[%04X] requesting peers from %A - la: %A", tag, &tracker, &local);
  else
    log_debug(kLogMask, "TRACKER[%04X] requesting peers from %A - la: %A, labels: \"%s\"", tag, &tracker, &local,
              joined.c_str());

  size_t length = 0;
  char* body = request.serialize(&length);
  if (!body) return;
  {
    NetworkLock lock;
    // Over both until zRT is connected: whichever answers first serves.
    const bool zrt_usable = transport_usable(kTransportZrt);
    TrackerTcpConn* zrt = TrackerTcpConn::Find(tracker, true);
    // TCP is skipped only when zRT is usable and its connection exists and is connected. For
    // example, if zRT is usable but still connecting, the request goes over both. If zRT is not
    // usable, it goes over TCP alone.
    if (!zrt_usable || !zrt || !zrt->connected()) TrackerTcpConn::Get(tracker, false)->SendMessage(body, length);
    if (zrt_usable) TrackerTcpConn::Get(tracker, true)->SendMessage(body, length);
  }
  free(body);
}

}  // namespace

void SyncTracker::Announce(const FolderKey& key, const SockAddr& tracker, TrackerCallback* callback,
                           const std::vector<qstring>& labels, bool force) {
  if (tracker == SockAddr::any() || !callback) return;
  ASSERT_CORE_LOCKED();
  const int64_t now = seconds_clock();
  std::vector<Registration>& all = registrations();
  auto it = std::find_if(all.begin(), all.end(), [&](const Registration& r) { return r.callback == callback; });
  if (it != all.end()) {
    // For example, with the last request at 1000 and the same tracker, a call at 1300 sends
    // nothing (300 <= 300), while a call at 1301 asks again.
    if (it->tracker == tracker && now - it->last_announce <= kAnnounceSeconds && !force) return;
    it->tracker = tracker;
    it->last_announce = now;
    send_request(it->share, tracker, labels);
  } else {
    // A later announce by the same callback reuses this stored share, whatever key it passes.
    all.push_back({tracker, callback, key.GetShareId(), now});
    send_request(all.back().share, tracker, labels);
  }
  g_announced = true;
}

void SyncTracker::Unregister(TrackerCallback* callback) {
  std::erase_if(registrations(), [&](const Registration& r) { return r.callback == callback; });
}

void SyncTracker::Clear() {
  ASSERT_CORE_LOCKED();
  registrations().clear();
  // CloseAll marks each connection unmapped, so their closes post no error messages back here.
  TrackerTcpConn::CloseAll();
}

void SyncTracker::SecondsTick() { TrackerTcpConn::SendKeepAlives(); }

void SyncTracker::OnResponse(const uint8_t* body, size_t length, const SockAddr& tracker, bool zrt) {
  ASSERT_CORE_LOCKED();
  BencEntity answer;
  const char* text = reinterpret_cast<const char*>(body);
  // The answer must parse as one dictionary that uses up the whole body; trailing bytes reject it.
  if (answer.parse(text, text + length) != text + length || !answer.is_dict()) return;
  // A missing or zero "time" leaves the clock difference alone.
  if (const int64_t time = answer.get_int64("time", 0)) GetFolderHost().OnPeerClockDifference(time);
  const BencEntity* share = answer.find("share");
  size_t n = 0;
  const char* id = share && share->is_string() ? share->get_bytes(&n) : nullptr;
  if (!id) return;
  // Only the first registration with a matching share hears the answer. The loop returns right
  // after the callback because the callback may erase entries from the vector being walked.
  for (const Registration& r : registrations()) {
    if (static_cast<size_t>(r.share.size()) != n || memcmp(r.share.begin(), id, n) != 0) continue;
    if (zrt) {
      // zRT works: the TCP twin is no longer needed.
      NetworkLock lock;
      // Drop unmaps before closing, so this close does not come back as an OnError.
      if (TrackerTcpConn* tcp = TrackerTcpConn::Find(tracker, false)) tcp->Drop();
    }
    // The callback may end registrations (its folder may stop).
    r.callback->OnTrackerResponse(answer);
    return;
  }
}

void SyncTracker::OnError(const SockAddr& tracker, bool zrt) {
  ASSERT_CORE_LOCKED();
  {
    NetworkLock lock;
    // Registrations stay while the other transport's connection to this tracker is still in the
    // map.
    if (TrackerTcpConn::Find(tracker, !zrt)) return;
  }
  // Nothing left to this tracker: its folders ask again at their next
  // announce, a second from now.
  std::erase_if(registrations(), [&](const Registration& r) { return r.tracker == tracker; });
}

bool SyncTracker::Announced() { return g_announced; }

size_t SyncTracker::RegistrationCount() { return registrations().size(); }
