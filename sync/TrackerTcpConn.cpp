// Tracker connections and their map (see TrackerTcpConn.h).
#include "sync/TrackerTcpConn.h"

#include <map>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/Transports.h"
#include "net/network.h"
#include "sync/TrackerThreadMessages.h"

namespace {

constexpr uint32_t kLogMask = 0x100;

using Key = std::pair<SockAddr, bool>;

// Ordered by address (IP, then port), then TCP before zRT. Never destroyed:
// the network thread may outlive statics.
std::map<Key, TrackerTcpConn*>& connections() {
  static auto* all = new std::map<Key, TrackerTcpConn*>;
  return *all;
}

const char* transport_text(bool zrt) { return zrt ? "zRT" : "TCP"; }

}  // namespace

TrackerTcpConn::TrackerTcpConn(const SockAddr& tracker, bool zrt) : tracker_(tracker), zrt_(zrt) {
  // Tracker messages are plain bencoded frames.
  set_detection_mode(DETECT_UNKNOWN);
  SetReadingEnabled(true);
}

TrackerTcpConn::~TrackerTcpConn() { Unmap(); }

void TrackerTcpConn::Unmap() {
  if (!mapped_) return;
  mapped_ = false;
  auto it = connections().find({tracker_, zrt_});
  if (it != connections().end() && it->second == this) connections().erase(it);
}

TrackerTcpConn* TrackerTcpConn::Find(const SockAddr& tracker, bool zrt) {
  qv_assert(network_lock_held());
  auto it = connections().find({tracker, zrt});
  return it == connections().end() ? nullptr : it->second;
}

TrackerTcpConn* TrackerTcpConn::Get(const SockAddr& tracker, bool zrt) {
  qv_assert(network_lock_held());
  if (TrackerTcpConn* c = Find(tracker, zrt)) {
    log_debug(kLogMask, "Using existent %s tracker connection to %A", transport_text(zrt), &tracker);
    return c;
  }
  auto* c = new TrackerTcpConn(tracker, zrt);
  connections()[{tracker, zrt}] = c;
  log_debug(kLogMask, "Creating %s tracker connection to %A", transport_text(zrt), &tracker);
  // A tracker outside the LAN is reached directly or through the proxy,
  // as every framed connection.
  c->Connect(tracker, zrt ? kTransportZrt : kTransportTcp);
  return c;
}

bool TrackerTcpConn::AnyConnected() {
  NetworkLock lock;
  for (const auto& [key, c] : connections())
    if (c->connected()) return true;
  return false;
}

void TrackerTcpConn::SendKeepAlives() {
  NetworkLock lock;
  const int64_t now = seconds_clock();
  for (const auto& [key, c] : connections())
    if (c->connected() && now - c->last_send_time() >= kKeepAliveSeconds) c->SendMessage(nullptr, 0);
}

void TrackerTcpConn::CloseAll() {
  NetworkLock lock;
  std::map<Key, TrackerTcpConn*> all = std::move(connections());
  connections().clear();
  for (auto& [key, c] : all) {
    c->mapped_ = false;
    c->Close();
  }
}

void TrackerTcpConn::Drop() {
  NetworkLock lock;
  Unmap();
  Close();
}

void TrackerTcpConn::OnMessage(const uint8_t* body, size_t len) {
  // Only a whole dictionary goes on; the sync thread reads it again.
  BencEntity answer;
  const char* text = reinterpret_cast<const char*>(body);
  if (answer.parse(text, text + len) != text + len || !answer.is_dict()) return;
  post_tracker_message(new SyncProcessPeersFromTracker(body, len, tracker_, zrt_));
}

void TrackerTcpConn::OnError() {
  // A connection taken out on purpose ends quietly.
  if (!mapped_) return;
  if (error())
    log_debug(kLogMask, "Closing %s tracker connection to %A. Error %d", transport_text(zrt_), &tracker_, error());
  else
    log_debug(kLogMask, "Closing %s tracker connection to %A. EOF", transport_text(zrt_), &tracker_);
  Unmap();
  post_tracker_message(new SyncProcessTrackerErrorMessage(tracker_, zrt_));
}
