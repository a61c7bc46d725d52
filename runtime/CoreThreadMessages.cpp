// Construction and execution of the core runtime's thread messages.
#include "runtime/CoreThreadMessages.h"

#include <atomic>
#include <cstring>

#include "foundation/RefusalLog.h"
#include "foundation/qvlog.h"

// A function-local static, so the targets exist on first use whatever the order of static
// initialisation; the start-up wiring fills process_packet through this reference before the sync
// thread runs.
SyncMessageTargets& sync_message_targets() {
  static SyncMessageTargets targets;
  return targets;
}

namespace {

// Messages made and not yet destroyed: Make adds one and the destructor takes it away, so a
// message counts as waiting until it is deleted, not merely until it runs.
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
    // The increment is undone so that a refused datagram does not hold a slot: with 1024 waiting,
    // fetch_add returns 1024, the count is 1025 for a moment and then returns to 1024.
    g_pending_packets.fetch_sub(1);
    g_packet_refusals.Refuse();
    return nullptr;
  }
  return new SyncProcessPacketThreadMessage(data, length, from);
}

int64_t SyncProcessPacketThreadMessage::Pending() { return g_pending_packets.load(); }

int64_t SyncProcessPacketThreadMessage::Refused() { return g_packet_refusals.total(); }

SyncProcessPacketThreadMessage::SyncProcessPacketThreadMessage(const void* data, size_t length, const SockAddr& from)
    : data_(copy_bytes(data, length)), from_(from) {}

// Destruction is what frees the slot that Make counted, so every message must be deleted even when
// its target is missing.
SyncProcessPacketThreadMessage::~SyncProcessPacketThreadMessage() { g_pending_packets.fetch_sub(1); }

void SyncProcessPacketThreadMessage::Execute() {
  // With no registered target the message runs as a no-op.
  if (auto target = sync_message_targets().process_packet)
    target(data_.begin(), static_cast<size_t>(data_.size()), from_);
}
