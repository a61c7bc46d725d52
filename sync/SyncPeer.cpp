// The peer record's rules (see SyncPeer.h): its saved form, the transfer
// limit, failed downloads and the address it is reached at.
#include "sync/SyncPeer.h"

#include <algorithm>

#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "sync/FolderTransferLinks.h"
#include "sync/SyncTcpReq.h"

// A new record starts with no address (port 0), priority 0 and a transfer limit of
// kInitialTransferLimit until UpdateTransferLimit first sees bytes in flight.
SyncPeer::SyncPeer(const PeerID& id, int32_t availability_index) : availability_index_(availability_index), id_(id) {}

std::shared_ptr<SyncPeer> SyncPeer::FromSaved(const BencEntity& saved, int32_t availability_index) {
  if (!saved.is_dict()) return nullptr;
  const BencEntity* id = saved.find("id");
  size_t id_length = 0;
  const char* id_bytes = id ? id->get_bytes(&id_length) : nullptr;
  // A missing, non-byte or wrong-length id gives null, so the PeerID constructor below always
  // reads exactly PeerID::kSize bytes.
  if (!id_bytes || id_length != PeerID::kSize) return nullptr;

  auto peer = std::make_shared<SyncPeer>(PeerID(reinterpret_cast<const uint8_t*>(id_bytes)), availability_index);
  // Keys that are absent read as 0; Save leaves last_seen out when it is 0, so that value survives
  // a save and load.
  peer->last_sync_completed = saved.get_int64("last_sync_completed", 0);
  if (const BencEntity* name = saved.find("name")) peer->name_ = name->get_string_decoded();
  peer->last_seen_ = saved.get_int64("last_seen", 0);
  peer->last_data_sent_ = saved.get_int64("last_data_sent", 0);
  peer->last_data_recv_ = saved.get_int64("last_data_recv", 0);
  if (const BencEntity* user = saved.find("user_id")) {
    size_t n = 0;
    const char* bytes = user->get_bytes(&n);
    if (bytes) peer->user_id_.append(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(n));
  }
  if (const BencEntity* addr = saved.find("last_addr")) {
    size_t n = 0;
    const char* bytes = addr->get_bytes(&n);
    // A last_addr that is not bytes or does not decode as a compact address falls back to the same
    // empty address ClearAddress uses.
    if (!bytes || !peer->last_address_.from_compact(reinterpret_cast<const uint8_t*>(bytes), n)) {
      assert_failed(__FILE__, __LINE__);
      peer->last_address_ = SockAddr::any();
    }
  }
  // Older versions also saved a "files" list; nothing of it is needed now.
  return peer;
}

// The request is not owned; Cancel closes it and drops its callback, so it reports nothing once
// the record is gone.
SyncPeer::~SyncPeer() {
  if (state_request_) state_request_->Cancel();
}

// The keys written here are the ones FromSaved reads back; user_id is always written, even when
// empty.
void SyncPeer::Save(SyncSerializer& out) const {
  out.WriteRaw("d");
  out.WriteString("id");
  out.WriteBytes(id_.data(), PeerID::kSize);
  out.WriteString("last_sync_completed");
  out.WriteInt64(last_sync_completed);
  // The address the device was reached at most recently; neither known
  // (port 0) leaves the key out, so a load never reads a port-0 address.
  const SockAddr* addr = address_.port ? &address_ : last_address_.port ? &last_address_ : nullptr;
  if (addr) {
    out.WriteString("last_addr");
    out.WriteCompactAddress(*addr);
  }
  if (!name_.empty()) {
    out.WriteString("name");
    out.WriteStringUtf8(name_.c_str());
  }
  if (last_seen_) {
    out.WriteString("last_seen");
    out.WriteInt64(last_seen_);
  }
  out.WriteString("last_data_sent");
  out.WriteInt64(last_data_sent_);
  out.WriteString("last_data_recv");
  out.WriteInt64(last_data_recv_);
  out.WriteString("user_id");
  out.WriteVector(user_id_);
  out.WriteRaw("e");
}

qstring SyncPeer::GetDisplayName() const {
  if (!name_.empty()) return name_;
  return string_fmt("%A", address_);
}

qstring SyncPeer::GetIdString() const { return base32_encode(user_id_); }

void SyncPeer::SetAddress(const SockAddr& address, TransportKind transport, bool direct, uint32_t version,
                          const Vector<uint8_t>& user_id) {
  // A device reached anew (back after it went away, or over another
  // connection: a restart, a lost network): the downloads that failed with
  // it ended with its connections, which says nothing of its files; they are
  // tried again now, not once the failures have aged. A tunnel's address
  // carries the tunnel in its scope.
  if (!HasAddress() || address != address_ || address.scope != address_.scope || transport != transport_)
    failures_.clear();
  // Setting both addresses lets Save keep this one after ClearAddress zeroes the current address.
  address_ = address;
  last_address_ = address;
  // Priority is only ever raised here: a later non-local address or ClearAddress leaves it at
  // kLanPriority.
  if (address.is_lan()) priority_ = kLanPriority;
  transport_ = transport;
  direct_ = direct;
  version_ = version;
  user_id_ = user_id;
  // The carrier and route are reset from this address alone; SetRoute may override them afterwards
  // for a tunnel.
  carrier_ = transport;
  route_ = !direct ? PeerRoute::kRelay : address.is_lan() ? PeerRoute::kLan : PeerRoute::kDirect;
}

void SyncPeer::SetRoute(TransportKind carrier, PeerRoute route) {
  carrier_ = carrier;
  route_ = route;
}

// The last address is kept, so Save still writes where the device was reached.
void SyncPeer::ClearAddress() {
  address_ = SockAddr::any();
  direct_ = false;
  route_ = PeerRoute::kNone;
  memset(have_hash, 0, sizeof have_hash);
  // Only the pushed subtrees are forgotten; the fetched ones stay.
  pushed_subtrees->Clear();
  // The network thread reads the set while it moves blocks.
  NetworkLock lock;
  transfers_.clear();
  started_ms_.clear();
}

void SyncPeer::ClearTransfers() {
  ASSERT_CORE_LOCKED();
  transfers_.clear();
  started_ms_.clear();
}

void SyncPeer::AddTransfer(uint32_t file_id) {
  ASSERT_CORE_LOCKED();
  // A duplicate AddTransfer keeps the first start time, so the slot measures from the original
  // start.
  if (transfers_.insert(file_id).second) started_ms_[file_id] = static_cast<int64_t>(get_milliseconds());
}

bool SyncPeer::HasTransfer(uint32_t file_id) const {
  ASSERT_CORE_LOCKED();
  return transfers_.count(file_id) != 0;
}

void SyncPeer::RemoveTransfer(uint32_t file_id) {
  ASSERT_CORE_LOCKED();
  transfers_.erase(file_id);
  auto started = started_ms_.find(file_id);
  if (started == started_ms_.end()) return;
  // The slot is at least 1 ms and feeds a running average with weight 1/8: with slot_ms_ 800 and a
  // slot of 1600, the average becomes 800 + 800/8 = 900. The first finished file sets it directly.
  const int64_t slot = std::max<int64_t>(1, static_cast<int64_t>(get_milliseconds()) - started->second);
  started_ms_.erase(started);
  slot_ms_ = slot_ms_ ? slot_ms_ + (slot - slot_ms_) / 8 : slot;
}

// The thresholds are in KiB: 3 MiB (3072 KiB) in flight allows 5 files, and anything over 10000
// KiB allows only 1.
int32_t SyncPeer::TransferLimitFor(int64_t bytes_in_transfer) {
  int64_t kib = bytes_in_transfer / 1024;
  if (kib <= 1000) return kSmallFileLimit;
  if (kib <= 5000) return 5;
  if (kib <= 10000) return 3;
  return 1;
}

void SyncPeer::UpdateTransferLimit() {
  if (bytes_in_transfer == 0) return;
  transfer_limit_ = TransferLimitFor(bytes_in_transfer);
  // This applies only in the small-file band. A slot of 40 ms gives 40 * 1000 / 1000 = 40 files;
  // 10 ms is raised to 15; 200 ms is cut to 64.
  if (transfer_limit_ == kSmallFileLimit && slot_ms_)
    transfer_limit_ = static_cast<int32_t>(
        std::clamp<int64_t>(slot_ms_ * kSmallFilesPerSecond / 1000, kSmallFileLimit, kMaxSmallFileLimit));
}

// The first failure is only recorded. The third one (count 3 > kBlockAfterFailures) blocks the
// file and logs, and so does each failure after that.
void SyncPeer::RecordDownloadFailure(const SyncFileEntry* entry, const char* reason) {
  int64_t now = seconds_clock();
  auto it = failures_.find(entry);
  if (it == failures_.end()) {
    failures_.emplace(entry, Failure{1, now});
    return;
  }
  it->second.last = now;
  it->second.count++;
  if (it->second.count > kBlockAfterFailures)
    log_write("Blocked downloading file %s due %s", entry ? entry->GetPath().c_str() : "", reason ? reason : "");
}

// Entries are matched by pointer identity, so a different SyncFileEntry object for the same path
// has its own count.
bool SyncPeer::IsDownloadBlocked(const SyncFileEntry* entry) const {
  auto it = failures_.find(entry);
  return it != failures_.end() && it->second.count > kBlockAfterFailures;
}

// Any entry whose last failure is at least `seconds` old is dropped entirely, count and all.
bool SyncPeer::ExpireDownloadFailures(int64_t seconds) {
  int64_t now = seconds_clock();
  bool removed = false;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (now - it->second.last >= seconds) {
      it = failures_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

void SyncPeer::TouchLastSeen() { last_seen_ = seconds_clock(); }
void SyncPeer::TouchDataSent() { last_data_sent_ = seconds_clock(); }
void SyncPeer::TouchDataRecv() { last_data_recv_ = seconds_clock(); }

void SyncPeer::OnPieces(const TorrentFile& transfer, int64_t have_count, int64_t piece_count, const uint8_t* bits) {
  // Only a weak pointer is posted, so the pending notice does not keep the record alive.
  PostPeerPieces(weak_from_this(), transfer, have_count, piece_count, bits);
}

void SyncPeer::OnDisconnected(const TorrentFile& transfer, bool error, const char* reason) {
  // Only the id is passed on, so the folder looks the device up again when the notice arrives.
  PostPeerDisconnected(id_, transfer, error, reason);
}

void SyncPeer::OnServedAndIdle(const TorrentFile& transfer) { PostServedAndIdle(transfer); }
