// TorrentFile: the transfer object of one file of one folder. Every file that
// moves between devices moves as a small torrent of its own: this object
// knows the file's pieces and their hashes (the metadata, fetched from peers
// when the folder database has none), which pieces the device holds and
// which are being fetched, the connections that work on the file, where the
// bytes go (the download type and the FileStorage), its state and its first
// error. Disk work runs as transfer jobs on the disk I/O thread and completes
// on the network thread; finished downloads and what the file index must
// learn go to the sync thread as messages.
//
// Everything here runs on the network thread or under the network lock;
// the download-type set-up and the post-download check run on the disk I/O
// thread and take the network lock for what they change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/templates.h"
#include "net/BandwidthChannel.h"
#include "transfer/FileStorage.h"
#include "transfer/PeerConnection.h"
#include "transfer/TrafficStatListener.h"

class EncryptHandler;
class FolderKey;
struct PieceStreamHash;
class SyncFileInfo;
class WirePeer;
class TorrentEntry;
class TorrentFile;
class TorrentFilesController;
class TorrentJob;
class PreDownloadStep;

// The transfer's own bandwidth channel. Sockets that carry the transfer hold
// references; once the transfer is removed, the last release lets it check
// whether it may be deleted.
class TorrentBandwidthChannel : public BandwidthChannel {
 public:
  ~TorrentBandwidthChannel() override = default;
  void release() override;
  // Set only by TorrentFile::Remove.
  std::atomic<TorrentFile*> owner{nullptr};
};

// One piece being fetched.
struct DownloadingPiece {
  // Block states.
  static constexpr uint8_t kRequested = 0x01;
  static constexpr uint8_t kWritten = 0x08;
  static constexpr uint8_t kAbandoned = 0x10;  // any connection may deliver it now
  static constexpr uint8_t kReceived = 0x80;

  uint64_t piece = 0;
  uint64_t size = 0;
  int32_t multiplier = 1;
  uint64_t block_size = 0;
  uint64_t block_count = 0;
  uint64_t unrequested = 0;
  uint64_t unwritten = 0;
  uint64_t unreceived = 0;
  int64_t last_request = 0;  // seconds clock
  uint8_t speed_class = 0;
  int64_t deadline = -1;  // seconds; -1: none
  std::vector<uint64_t> first_request_ms;
  std::vector<uint8_t> blocks;
  // Fed by the piece's write jobs (see PieceStreamHash).
  std::shared_ptr<PieceStreamHash> stream;

  uint64_t BlockLength(uint64_t b) const {
    uint64_t at = b * block_size;
    return size - at < block_size ? size - at : block_size;
  }
  // Requested but not received yet.
  uint64_t Outstanding() const { return unreceived - unrequested; }
};

class TorrentFile final : public FileStorageOwner {
 public:
  enum State : int32_t {
    kLoaded = 1,
    kRecMetadata = 2,
    kRecheck = 3,
    kDownload = 4,
    kPostDownloadWork = 5,
    kSeed = 6,
  };
  // Where the writes of a download go.
  enum DownloadType : int32_t {
    kTypeRecheck = 0,   // nowhere: the own file is served (or still rechecked)
    kTypeSuffix = 1,    // the suffix file
    kTypePartFile = 2,  // the part file beside an older version
    kTypeNewFile = 3,   // a complete new copy under the temporary name
    kTypeTruncate = 4,  // nowhere: only the length is cut
  };
  enum Flag : uint8_t {
    kPiecesChanged = 0x01,
    kRemoved = 0x02,
    kNeedsMetadata = 0x04,
    kHasMetadata = 0x08,
    kMetadataPeerChosen = 0x10,
  };
  // Results of the download-type set-up job.
  enum SetupResult : int {
    kSetupDone = 0,
    kSetupRecheck = 1,
    kSetupSuffixComplete = 2,
    kSetupOriginalChanged = 3,
    kSetupSuffixFailed = 4,
    kSetupFailed = 5,
  };

  static constexpr uint64_t kMetadataPieceSize = 16384;
  static constexpr uint64_t kMinPieceLength = 16384;
  static constexpr uint64_t kMaxPieceLength = 33554432;
  static constexpr uint64_t kMaxLength = uint64_t{1} << 44;
  static constexpr uint64_t kMaxPieceCount = uint64_t{1} << 20;
  static constexpr uint64_t kBlockUnit = 32768;
  // The picker keeps continuing pieces above this many in progress...
  static constexpr size_t kInProgressLimit = 20;
  // ...and ignores availability below this many held pieces.
  static constexpr uint64_t kRandomFirstCount = 4;
  // Connections and transfers idle this long (seconds) are let go.
  static constexpr int64_t kInactivitySeconds = 300;
  // Piece state words.
  static constexpr uint16_t kNoRecordBit = 0x0001;
  static constexpr uint16_t kNewPieceWord = 0x8001;
  static constexpr uint32_t kMaxAvailability = 2047;

  TorrentFile();
  // On the sync thread through DeleteTorrentFileMessage, network lock held.
  ~TorrentFile();
  TorrentFile(const TorrentFile&) = delete;
  TorrentFile& operator=(const TorrentFile&) = delete;

  // ---- creation and start ----
  void Init(std::unique_ptr<TorrentEntry> entry, std::shared_ptr<TorrentFilesController> controller);
  bool InitWithoutMetadata();
  void Start();
  void BeginTransfer();

  // ---- state, errors, status ----
  void SetState(int32_t state);
  // The first error wins; recording one disconnects every peer.
  void SetError(int code, const char* label);
  void LogStatus() const;
  const qstring& GetDisplayPath() const;
  bool ShouldUnload() const;
  static const char* StateName(int32_t state);

  // ---- peers ----
  void AddIncomingPeer(PeerConnection* connection);
  void ConnectPendingPeers();
  bool IsPeerConnected(const WirePeer* record) const;
  bool ConnectToPeer(const PeerTarget& target, const std::shared_ptr<FolderKey>& key);
  bool CreatePeerConnection(int transport, std::unique_ptr<EncryptHandler> handler, const PeerTarget& target);
  // The connection joins the peer list and learns its index.
  void AddPeer(PeerConnection* connection);
  void RemovePeerAt(int64_t index);
  void DisconnectAllPeers();
  void CheckPeerTimeouts();

  // ---- tick and removal ----
  void Tick(bool second_passed);
  void Remove();
  bool CheckCanDelete();

  // ---- pieces and blocks (called by the peer wire) ----
  // Speed class of a connection with download rate `rate` in a transfer
  // downloading at `total`.
  static int SpeedClass(int64_t rate, int64_t total);
  int PickBlocks(const uint8_t* peer_bits, size_t peer_bytes, BlockRequest* out, int32_t budget, int max_count,
                 int speed_class, int64_t preferred, int64_t* last_new_piece_ms, bool suppress, int32_t multiplier);
  DownloadingPiece* GetDownloadingPiece(uint64_t piece) const;
  // True when the data was taken (its buffer, from the receive pool, now
  // belongs to the write job); false leaves it with the caller.
  bool OnBlockReceived(const BlockRequest& request, uint8_t* data, PeerConnection* connection);
  bool ReleaseBlockRequest(const BlockRequest& request, bool abandoned, bool tolerate_missing);
  int64_t GetPieceRequestTime(uint64_t piece) const;
  void UpdateAvailabilityFromBitfield(const uint8_t* bits, size_t bytes, int delta);
  void OnPeerHave(uint64_t piece);
  // A peer says a piece it got from us is bad: the piece is hashed again
  // from disk. Each check reads a whole piece (up to 32 MiB), so a piece has
  // at most one check in flight and a connection at most
  // kMaxBadPieceChecksPerConnection; reports beyond are dropped (counted).
  void VerifyBadPiece(PeerConnection* connection, uint64_t piece);
  static constexpr size_t kMaxBadPieceChecksPerConnection = 2;
  size_t bad_piece_checks_in_flight() const { return bad_piece_checks_.size(); }
  void ClearPieceBit(uint64_t piece);
  void SetPieceRequestable(uint64_t piece);

  // ---- pieces (within the transfer core) ----
  void ResetPieceBitfields();
  void MarkPieceHave(uint64_t piece);
  void MarkPiecesFromEntry();
  void DropDownloadingPieces();
  void RecheckNextPieces();

  // ---- metadata ----
  bool SetMetadataSize(uint64_t size);
  int GetMetadataRequests(uint64_t* out, int capacity);
  void ReceiveMetadataPiece(uint64_t index, const uint8_t* data, size_t length);
  void RemoveMetadataRequest(uint64_t index);
  // Whether the piece is among the outstanding metadata requests.
  bool IsMetadataRequested(uint64_t index) { return FindMetadataRequest(index) != nullptr; }
  void PickMetadataPeer(bool reset);
  bool LoadMetadata();
  // Metadata the files controller found in the folder database.
  bool LoadStoredMetadata(const uint8_t* bytes, size_t length);
  bool ParseMetadata(const Vector<uint8_t>& buffer);

  // ---- download type and post-download work ----
  void QueueSetupDownloadType();
  // The set-up job's work on the disk I/O thread, in two halves around the
  // files controller's first pre-download step (which needs the core lock):
  // the first answers a SetupResult, or kSetupGoesOn with *pre_download set
  // when that step is wanted; the second takes the step (null when the
  // controller refused) and answers the result.
  static constexpr int kSetupGoesOn = -1;
  int BeginSetupDownloadType(bool* pre_download);
  int FinishSetupDownloadType(bool pre_download, PreDownloadStep* step);
  bool CheckOriginalFile(const SyncFileInfo& info);
  bool CheckSuffixFile(bool* pre_download);
  // `init_storage`: the storage takes the entry's paths afresh first.
  bool SetupDownloadType(bool* need_recheck, bool init_storage);
  void OnSetupDownloadTypeCompleted(int result);
  void OnRecheckCompleted();
  void OnCloseHandlesCompleted(TorrentJob* job) override;
  void OnPreallocateCompleted(int result);
  void BeginPostDownload();
  // Whether the download may finish, once its handles are closed (network
  // lock held): 0, else why not.
  int DoPostDownloadWork();
  void OnPostDownloadDone(int result);
  void QueuePlaceholderProgress();
  uint64_t GetRequiredDiskSpace() const;
  bool WriteEntryAttributesTo(const char* path) override;

  // ---- what others read ----
  const uint8_t* key() const { return key_; }
  int32_t state() const { return state_.load(); }
  int32_t download_type() const { return download_type_.load(); }
  int error_code() const { return error_code_.load(); }
  const qstring& error_text() const { return error_text_; }
  bool HasFlag(uint8_t f) const { return (flags_.load() & f) != 0; }
  bool connections_satisfied() const { return connections_satisfied_; }
  uint64_t piece_length() const { return piece_length_; }
  uint64_t piece_count() const { return piece_count_; }
  uint64_t held_count() const { return held_count_; }
  // Its metadata is known and every piece is here.
  bool HoldsWholeFile() const { return HasFlag(kHasMetadata) && held_count_ == piece_count_; }
  bool HasPiece(uint64_t piece) const { return GetBit(held_, piece); }
  bool IsRequestable(uint64_t piece) const { return GetBit(requestable_, piece); }
  bool IsUntouched(uint64_t piece) const { return GetBit(untouched_, piece); }
  const std::vector<uint8_t>& held_bits() const { return held_; }
  // Bytes of piece `piece` (< piece_count()): the last one may be short.
  uint64_t PieceSize(uint64_t piece) const;
  const std::vector<uint8_t>& requestable_bits() const { return requestable_; }
  uint16_t piece_word(uint64_t piece) const { return piece < state_words_.size() ? state_words_[piece] : 0; }
  const uint8_t* piece_hashes() const { return piece_hashes_.data(); }
  size_t downloading_count() const { return downloading_.size(); }
  uint32_t percent_complete() const { return percent_complete_; }
  uint64_t bytes_received() const { return bytes_received_; }
  uint64_t bytes_wasted() const { return bytes_wasted_; }
  uint64_t bytes_present() const { return bytes_present_; }
  uint64_t hash_failures() const { return hash_failures_; }
  int64_t last_activity() const { return last_activity_.load(); }
  void SetLastActivity(int64_t seconds) { last_activity_.store(seconds); }
  int64_t download_rate() const { return download_rate_; }
  const std::vector<PeerConnection*>& peers() const { return peers_; }
  size_t pending_peer_count() const { return pending_peers_.size(); }
  TorrentBandwidthChannel& bandwidth_channel() { return channel_; }
  FileStorage& storage() { return *storage_; }
  const TorrentEntry& entry() const { return *entry_; }
  const std::shared_ptr<TorrentFilesController>& files_controller() const { return controller_; }
  const std::shared_ptr<FolderKey>& folder_key() const { return folder_key_; }
  const Vector<uint8_t>& folder_id() const { return folder_id_; }
  void SetFolderId(const Vector<uint8_t>& id) { folder_id_ = id; }
  const Vector<uint8_t>& metadata() const { return metadata_; }
  uint64_t metadata_size() const { return metadata_size_; }
  uint64_t metadata_pieces_received() const { return metadata_received_; }
  uint64_t info_offset() const { return info_offset_; }
  size_t metadata_request_count() const { return metadata_requests_.size(); }
  uint16_t log_id() const { return log_id_; }

  // The peer wire's counters.
  uint64_t bytes_uploaded = 0;
  int64_t completed_at = 0;
  // The folder that owns the file hears through it the payload its
  // connections move (set by the folder, cleared on removal; network lock).
  TrafficStatListener* folder_listener = nullptr;

 private:
  struct MetadataRequest {
    uint64_t index;
    uint64_t received;
  };

  // Log lines "TF[%04X] [%p][%s]: ..." (debug and default level) and the
  // shorter "TF[%04X] [%p]: ..." of the set-up and post-download lines.
  template <typename... A>
  void LogDebug(const char* fmt, const A&... args) const;
  template <typename... A>
  void LogInfo(const char* fmt, const A&... args) const;
  template <typename... A>
  void LogShort(const char* fmt, const A&... args) const;
  void LogLine(bool info, bool with_path, const qstring& text) const;

  static bool GetBit(const std::vector<uint8_t>& bits, uint64_t i) {
    return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1) != 0;
  }
  static void SetBit(std::vector<uint8_t>& bits, uint64_t i, bool on) {
    if (i / 8 >= bits.size()) return;
    if (on)
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
    else
      bits[i / 8] = static_cast<uint8_t>(bits[i / 8] & ~(1u << (i % 8)));
  }
  void SetFlag(uint8_t f, bool on);
  bool InSession() const;
  // Pieces and blocks.
  void SetAvailability(uint64_t piece, int64_t value);
  DownloadingPiece* StartPiece(uint64_t piece, int speed_class, int32_t multiplier);
  int RequestFromPiece(DownloadingPiece* record, BlockRequest* out, int produced, int max_count, int64_t* budget,
                       int speed_class);
  void FreeRecord(DownloadingPiece* record);
  bool UnrequestBlock(DownloadingPiece* record, uint64_t block);
  void ResetPiece(DownloadingPiece* record);
  void AddSupplier(uint64_t piece, const PeerConnection* connection);
  void QueueHash(uint64_t piece, uint32_t kind, void (*completion)(TorrentJob*));
  void OnPieceHashed(uint64_t piece, const uint8_t* digest, int error);
  void OnRecheckHashed(uint64_t piece, const uint8_t* digest, int error);
  void OnBadPieceHashed(uint64_t piece, const uint8_t* digest, int error);
  void OnWriteDone(TorrentJob* job);
  static void WriteDone(TorrentJob* job);
  static void PieceHashDone(TorrentJob* job);
  static void RecheckHashDone(TorrentJob* job);
  static void BadPieceHashDone(TorrentJob* job);
  static void RecheckCloseDone(TorrentJob* job);
  static void AbandonJob(TorrentJob* job);
  // Metadata.
  uint64_t MetadataPieceCount() const;
  MetadataRequest* FindMetadataRequest(uint64_t index);
  // Download type.
  // No piece is held; every piece is requestable and untouched again.
  void ForgetHeldPieces();
  void StartFullRecheck();
  void SetTypeAndHandle(int32_t type, const qstring* path);
  void QueueEntryReset();
  void QueueEntryChanged(bool flag);
  void QueueUserJob(bool close_first, void (*function)(TorrentJob*), void (*completion)(TorrentJob*));
  class SetupJob;
  static void SetupDone(TorrentJob* job);
  static void PostDownloadDone(TorrentJob* job);
  static void PreallocateDone(TorrentJob* job);
  static void ProgressJob(TorrentJob* job);
  static void ProgressDone(TorrentJob* job);

  uint8_t key_[20] = {};
  const int32_t key_length_ = 20;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<TorrentEntry> entry_;
  std::shared_ptr<TorrentFilesController> controller_;
  Vector<uint8_t> folder_id_;
  std::atomic<int32_t> download_type_{0};
  bool connections_satisfied_ = false;
  uint64_t piece_length_ = 0;
  uint64_t piece_count_ = 0;
  uint64_t held_count_ = 0;
  uint64_t metadata_received_ = 0;
  std::vector<uint8_t> piece_hashes_;
  std::vector<uint8_t> held_;
  std::vector<uint8_t> requestable_;
  std::vector<uint8_t> untouched_;
  std::vector<uint16_t> state_words_;
  uint8_t metadata_hash_[20] = {};
  uint8_t recheck_in_flight_ = 0;
  std::atomic<int32_t> state_{0};
  std::atomic<uint8_t> flags_{kHasMetadata};
  uint32_t percent_complete_ = 0;
  // Pieces in progress; the index beside the record lets the picker pass
  // over records without touching them.
  struct InProgress {
    uint64_t piece;
    DownloadingPiece* record;
  };
  std::vector<InProgress> downloading_;
  std::vector<PeerConnection*> peers_;
  std::vector<PeerConnection*> pending_peers_;
  std::vector<MetadataRequest> metadata_requests_;
  std::map<uint64_t, std::vector<std::vector<uint8_t>>> suppliers_;
  // Bad-piece checks in flight: the piece and the connection that reported
  // it (null once that connection has left).
  std::map<uint64_t, const PeerConnection*> bad_piece_checks_;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_wasted_ = 0;
  uint64_t bytes_present_ = 0;
  uint64_t hash_failures_ = 0;
  std::atomic<int64_t> last_activity_;
  bool placeholder_progress_ = false;
  uint64_t recheck_cursor_ = 0;
  TorrentBandwidthChannel channel_;
  int64_t download_rate_ = 0;
  int64_t upload_rate_ = 0;
  int64_t busy_rate_ = 0;
  int64_t busy_rate_smoothed_ = 0;
  int32_t disk_writes_ = 0;
  qstring error_text_;
  std::atomic<int> error_code_{0};
  // Why the last set-up's suffix check failed: the error number of the disk
  // step (0: no such step failed). Written by the set-up job, read by its
  // completion.
  std::atomic<int> setup_error_{0};
  Vector<uint8_t> metadata_;
  uint64_t metadata_size_ = 0;
  uint64_t info_offset_ = 0;
  std::shared_ptr<FolderKey> folder_key_;
  uint16_t log_id_ = 0;
  // The picker's candidates (reused, so a pick allocates nothing).
  std::vector<uint64_t> candidates_;
};

template <typename... A>
void TorrentFile::LogDebug(const char* fmt, const A&... args) const {
  if (log_debug_wanted(2)) LogLine(false, true, string_fmt(fmt, args...));
}
template <typename... A>
void TorrentFile::LogInfo(const char* fmt, const A&... args) const {
  if (log_info_wanted(2)) LogLine(true, true, string_fmt(fmt, args...));
}
template <typename... A>
void TorrentFile::LogShort(const char* fmt, const A&... args) const {
  if (log_debug_wanted(2)) LogLine(false, false, string_fmt(fmt, args...));
}
