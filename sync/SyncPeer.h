// What a folder knows of one other device that shares it: where and how it
// was last reached, its name and version, the files in transfer with it and
// how many may be, its failed downloads, its transfer rate, the state of the
// last merge, and the few values kept across restarts in the folder's
// dictionary of the core state file. The folder owns the record (shared);
// requests and tasks refer to it weakly. A transfer's peer wire connections
// hold it as their handle of the device (WirePeer): they count the bytes
// they move on its rate, and what they tell it of the device's pieces and
// of ended connections goes on to the folder (FolderTransferLinks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "net/Transports.h"
#include "sync/FetchedSubtrees.h"
#include "sync/PeerID.h"
#include "sync/PeerRoute.h"
#include "transfer/PeerRate.h"
#include "transfer/WirePeer.h"

class BencEntity;
class ScheduledTask;
class SyncFileEntry;
class SyncSerializer;
class SyncTcpReq;

// Objects a folder keeps sorted by a priority value.
class IPrioritized {
 public:
  virtual ~IPrioritized() = default;
};

class SyncPeer : public IPrioritized, public WirePeer, public std::enable_shared_from_this<SyncPeer> {
 public:
  // Priority of a device found at a local-network address.
  static constexpr int32_t kLanPriority = 64;
  // Files in transfer at once until the bytes in flight say otherwise.
  static constexpr int32_t kInitialTransferLimit = 3;
  // Files of a few KiB cost round trips, not bandwidth: while the bytes in
  // flight allow the most files at once, the limit keeps enough of them in
  // transfer to start kSmallFilesPerSecond a second at the time a file holds
  // its slot (which grows with the round trip to the device), between
  // kSmallFileLimit and kMaxSmallFileLimit.
  static constexpr int32_t kSmallFileLimit = 15;
  static constexpr int32_t kMaxSmallFileLimit = 64;
  static constexpr int64_t kSmallFilesPerSecond = 1000;
  // Failures of one file with this device after which it is not asked again.
  static constexpr int32_t kBlockAfterFailures = 2;

  // A device just found.
  SyncPeer(const PeerID& id, int32_t availability_index);
  // A record saved in the core state file, or null when the element is not a
  // dictionary with a 20-byte "id" (the folder drops such an element).
  static std::shared_ptr<SyncPeer> FromSaved(const BencEntity& saved, int32_t availability_index);
  // Cancels the state sync in progress.
  ~SyncPeer() override;
  SyncPeer(const SyncPeer&) = delete;
  SyncPeer& operator=(const SyncPeer&) = delete;

  // The saved form: one dictionary, keys in a fixed order.
  void Save(SyncSerializer& out) const;

  const PeerID& GetId() const { return id_; }
  int32_t GetPriority() const { return priority_; }
  int32_t GetAvailabilityIndex() const { return availability_index_; }
  const qstring& GetName() const { return name_; }
  void SetName(const char* name) { name_ = name; }
  // The name, or the current address as text when the device gave none.
  qstring GetDisplayName() const override;
  // The device's user id as Base32 (empty for an unmanaged folder).
  qstring GetIdString() const;
  const Vector<uint8_t>& GetUserId() const { return user_id_; }

  // The device was reached at `address`: it becomes the current and the last
  // address; a local-network address raises the priority. A device reached
  // anew (it had gone, or over another connection) comes without its failed
  // downloads.
  void SetAddress(const SockAddr& address, TransportKind transport, bool direct, uint32_t version,
                  const Vector<uint8_t>& user_id);
  // The device is gone: no current address, nothing in transfer.
  void ClearAddress();
  // The port is 0 while the device is not reachable.
  const SockAddr& GetAddress() const { return address_; }
  const SockAddr& GetLastAddress() const { return last_address_; }
  bool HasAddress() const { return address_.port != 0; }
  bool IsDirect() const { return direct_; }
  TransportKind GetTransport() const { return transport_; }
  // How the device is reached now and the transport that carries its
  // connection (for a tunnel, the tunnel's own carrier). SetAddress sets
  // them from the address (relay when not direct, the local network, else
  // direct); discovery then tells the tunnel's (SetRoute).
  PeerRoute GetRoute() const { return route_; }
  TransportKind GetCarrier() const { return carrier_; }
  void SetRoute(TransportKind carrier, PeerRoute route);
  // major << 24 | minor << 16 | build.
  uint32_t GetVersion() const { return version_; }

  // Files in transfer with the device, by file id; all under the core lock.
  void ClearTransfers();
  void AddTransfer(uint32_t file_id);
  bool HasTransfer(uint32_t file_id) const;
  void RemoveTransfer(uint32_t file_id);
  int32_t TransferCount() const { return static_cast<int32_t>(transfers_.size()); }
  const std::set<uint32_t>& Transfers() const { return transfers_; }
  bool CanAddTransfer() const { return TransferCount() < transfer_limit_; }
  // Fewer files at once the more bytes are in flight, more small files the
  // longer a file holds its slot; 0 bytes keep the limit.
  void UpdateTransferLimit();
  int32_t GetTransferLimit() const { return transfer_limit_; }
  // The limit for the given bytes in flight, before the slot is known.
  static int32_t TransferLimitFor(int64_t bytes_in_transfer);
  // Milliseconds from the start of a file's transfer to its end, smoothed
  // over the files of this device (0 before the first).
  int64_t GetSlotMs() const { return slot_ms_; }

  // Failed downloads of one file entry (by identity) from this device.
  void RecordDownloadFailure(const SyncFileEntry* entry, const char* reason);
  bool IsDownloadBlocked(const SyncFileEntry* entry) const;
  // Forgets failures at least `seconds` old; true when any was forgotten.
  bool ExpireDownloadFailures(int64_t seconds);
  bool HasDownloadFailures() const { return !failures_.empty(); }

  void TouchLastSeen();
  void TouchDataSent() override;
  void TouchDataRecv() override;
  int64_t GetLastSeen() const { return last_seen_; }
  int64_t GetLastDataSent() const { return last_data_sent_; }
  int64_t GetLastDataRecv() const { return last_data_recv_; }

  // The request of the state sync in progress (not owned; the request
  // clears it when it ends).
  SyncTcpReq* GetStateRequest() const { return state_request_; }
  void SetStateRequest(SyncTcpReq* request) { state_request_ = request; }

  PeerRate& rate() override { return rate_; }
  const PeerRate& rate() const { return rate_; }

  // ---- WirePeer: what a transfer's peer wire connection asks and tells ----
  const uint8_t* WireId() const override { return id_.data(); }
  void OnPieces(const TorrentFile& transfer, int64_t have_count, int64_t piece_count, const uint8_t* bits) override;
  void OnDisconnected(const TorrentFile& transfer, bool error, const char* reason) override;
  void OnServedAndIdle(const TorrentFile& transfer) override;

  // Values the state exchange and the download scheduling keep here.
  int64_t last_state_sync = 0;  // seconds: start or end of the last state sync
  // A run of the task found a state sync under way: it runs again when that
  // one ends, not a second later.
  bool merge_waits = false;
  int64_t last_have_exchange = 0;  // seconds
  uint8_t have_hash[20] = {};      // last have-pieces hash received
  int64_t up_estimate = 0;
  int64_t down_estimate = 0;
  bool syncing = false;
  int64_t last_sync_completed = 0;  // seconds; saved
  int64_t bytes_in_transfer = 0;
  qstring sync_error;  // of the last merge
  int32_t sync_error_code = 0;
  std::shared_ptr<ScheduledTask> task;
  // The subtrees merges fetched whole from this peer, and those they pushed
  // whole to it (forgotten when the device goes away: it may come back
  // without its queue).
  std::shared_ptr<FetchedSubtrees> fetched_subtrees = std::make_shared<FetchedSubtrees>();
  std::shared_ptr<FetchedSubtrees> pushed_subtrees = std::make_shared<FetchedSubtrees>();

 private:
  struct Failure {
    int32_t count;
    int64_t last;  // seconds
  };

  int32_t priority_ = 0;
  int32_t availability_index_;
  std::map<const SyncFileEntry*, Failure> failures_;
  SockAddr address_;
  SockAddr last_address_;
  PeerID id_;
  qstring name_;
  bool direct_ = false;
  TransportKind transport_ = kTransportZrt;
  TransportKind carrier_ = kTransportZrt;
  PeerRoute route_ = PeerRoute::kNone;
  int32_t transfer_limit_ = kInitialTransferLimit;
  SyncTcpReq* state_request_ = nullptr;
  int64_t last_seen_ = 0;
  std::set<uint32_t> transfers_;
  // When each file in transfer started (milliseconds), for its slot time.
  std::map<uint32_t, int64_t> started_ms_;
  int64_t slot_ms_ = 0;
  PeerRate rate_;
  uint32_t version_ = 0;
  int64_t last_data_sent_ = 0;
  int64_t last_data_recv_ = 0;
  Vector<uint8_t> user_id_;
};
