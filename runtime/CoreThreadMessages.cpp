// Construction and execution of the core runtime's thread messages.
#include "runtime/CoreThreadMessages.h"

#include <atomic>
#include <cstring>

#include "foundation/RefusalLog.h"
#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"

SyncMessageTargets& sync_message_targets() {
  static SyncMessageTargets targets;
  return targets;
}

namespace {

std::atomic<int64_t> g_pending_packets{0};
RefusalLog g_packet_refusals("Discovery datagrams: the sync thread's queue is full");

Vector<char> copy_bytes(const void* bytes, size_t length) {
  Vector<char> v;
  if (bytes && length) v.append(static_cast<const char*>(bytes), static_cast<int64_t>(length));
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Datagrams

SyncProcessPacketThreadMessage* SyncProcessPacketThreadMessage::Make(const void* data, size_t length,
                                                                     const SockAddr& from) {
  // Counted before it is made: the network thread is the only maker, but the
  // sync thread destroys them meanwhile.
  if (g_pending_packets.fetch_add(1) >= kMaxPending) {
    g_pending_packets.fetch_sub(1);
    g_packet_refusals.Refuse();
    return nullptr;
  }
  return new SyncProcessPacketThreadMessage(data, length, from);
}

int64_t SyncProcessPacketThreadMessage::Pending() { return g_pending_packets.load(); }

int64_t SyncProcessPacketThreadMessage::Refused() { return g_packet_refusals.total(); }

SyncProcessPacketThreadMessage::SyncProcessPacketThreadMessage(const void* data, size_t length,
                                                               const SockAddr& from)
    : data_(copy_bytes(data, length)), from_(from) {}

SyncProcessPacketThreadMessage::~SyncProcessPacketThreadMessage() { g_pending_packets.fetch_sub(1); }

void SyncProcessPacketThreadMessage::Execute() {
  if (auto target = sync_message_targets().process_packet)
    target(data_.begin(), static_cast<size_t>(data_.size()), from_);
}

// ---------------------------------------------------------------------------
// Developer API events

SyncProcessApiEventsMessage::SyncProcessApiEventsMessage(SyncApiEvents::EventDispatcher* dispatcher)
    : dispatcher_(dispatcher) {}

SyncProcessApiEventsMessage::~SyncProcessApiEventsMessage() {
  if (!executed_) network_wake();
}

void SyncProcessApiEventsMessage::Execute() {
  {
    NetworkLock lock;
    if (auto target = sync_message_targets().flush_api_waiting_requests) target(dispatcher_);
  }
  dispatcher_ = nullptr;
  executed_ = true;
  network_wake();
}

// ---------------------------------------------------------------------------
// Trackers and folder configuration

SyncProcessTrackerErrorMessage::SyncProcessTrackerErrorMessage(const SockAddr& tracker, bool zrt)
    : tracker_(tracker), zrt_(zrt) {}

void SyncProcessTrackerErrorMessage::Execute() {
  if (auto target = sync_message_targets().tracker_error) target(tracker_, zrt_);
}

SyncFolderConfigResponseMessage::SyncFolderConfigResponseMessage(const char* host, const void* body,
                                                                 size_t length)
    : host_(host) {
  if (body && length) {
    body_.append(body, static_cast<int64_t>(length));
    body_.append_char('\0');
  }
}

void SyncFolderConfigResponseMessage::Execute() {
  const SyncMessageTargets& t = sync_message_targets();
  if (body_.empty()) {
    if (t.folder_config_fetch_failed) t.folder_config_fetch_failed(host_.c_str());
  } else if (t.folder_config_parse) {
    t.folder_config_parse(host_.c_str(), body_.begin());
  }
}

SyncProcessPeersFromTracker::SyncProcessPeersFromTracker(const void* reply, size_t length,
                                                         const SockAddr& tracker, int transport)
    : reply_(copy_bytes(reply, length)), tracker_(tracker), transport_(transport) {}

void SyncProcessPeersFromTracker::Execute() {
  BencEntity reply;
  const char* begin = reply_.begin();
  const char* end = begin + reply_.size();
  if (!begin) return;
  if (reply.parse(begin, end) != end || !reply.is_dict()) return;
  if (auto target = sync_message_targets().tracker_reply) target(reply, tracker_, transport_ == 2);
}
