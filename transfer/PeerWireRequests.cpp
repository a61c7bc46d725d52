// The data path of a peer wire connection (see PeerWireConnection.h): the
// block request pipeline, kept full but bounded by the remote's queue limit
// and the bytes in flight, request time-outs and cancels, received blocks,
// the remote's requests served through disk reads, the once-a-second upkeep,
// and the transform of blocks for a device that holds only the encrypted
// form of the folder.
#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "crypto/aes.h"
#include "foundation/ByteUtil.h"
#include "foundation/Clock.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentJobs.h"
#include "transfer/WirePeer.h"
#include "transfer/diskio.h"

namespace {

// Timeouts are kept in units of 1/65536 s and turned into whole seconds by dividing by 65536 when
// a deadline is set; this is the ceiling of request_timeout_units.
constexpr int64_t kMaxTimeoutUnits = 0x3C0000;  // 60 s in 1/65536 s
constexpr int64_t kMinTimeoutUnits = 0xA0000;   // 10 s
// Extra seconds granted in expire_requests only to the record at the front of each list; every
// later record must beat its deadline exactly.
constexpr int64_t kOldestGrace = 60;            // seconds
// Room reserved ahead of each block read for upload: a 4-byte length prefix, the message id, then
// piece and begin as 4 bytes each, all filled in by on_read_done.
constexpr uint32_t kPieceHead = 13;

// Received blocks stay in the receive pool until they are written to disk; blocks read for upload
// stay in the send pool until the socket has sent them.
MemoryPool& recv_pool() { return SyncMemoryPool::Instance().GetRecvPool(); }
MemoryPool& send_pool() { return SyncMemoryPool::Instance().GetSendPool(); }

// Given to write in on_read_done as the release callback, so the whole buffer, header included,
// goes back to the send pool.
void release_send_block(IoBuffer* buffer) { send_pool().Free(buffer->data); }

// The body of a request, cancel or reject: piece, begin, length.
struct BlockSpan {
  uint64_t piece;
  uint64_t begin;
  uint64_t length;
};
// Reads three big-endian 32-bit fields at offsets 0, 4 and 8, so `p` must point at 12 readable
// bytes.
BlockSpan read_block_span(const uint8_t* p) { return {load_be32(p), load_be32(p + 4), load_be32(p + 8)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Interest

void PeerWireConnection::set_interested(bool on) {
  // No change does nothing. Asking for interest without a downloading transfer trips the
  // assertion, because `on` is true there, and leaves the flag off.
  if (on == interested_) return;
  if (on && (!torrent_ || torrent_->state() != TorrentFile::kDownload)) {
    qv_assert(!on);
    return;
  }
  interested_ = on;
  rate().send_weight = rate().receive_weight = 1;
}

// Interest holds while requests are outstanding; otherwise it needs some element where the
// transfer's requestable bits and the remote's piece bits overlap, compared over the shorter of
// the two. Without metadata or outside the download state, interest is dropped.
void PeerWireConnection::UpdateInterest() {
  NetworkLock lock;
  if (!torrent_ || closing_) return;
  if (!torrent_->HasFlag(TorrentFile::kHasMetadata) || torrent_->state() != TorrentFile::kDownload) {
    if (interested_) set_interested(false);
    return;
  }
  bool want = !outstanding_requests.empty();
  if (!want) {
    const std::vector<uint8_t>& needed = torrent_->requestable_bits();
    const size_t n = std::min(needed.size(), static_cast<size_t>(piece_bits.size()));
    for (size_t i = 0; i < n && !want; i++) want = (needed[i] & piece_bits[static_cast<int64_t>(i)]) != 0;
  }
  set_interested(want);
}

// ---------------------------------------------------------------------------
// Requests

int64_t PeerWireConnection::request_timeout_units(size_t outstanding, int64_t rate_bytes) const {
  // Worked numbers: at rate 0, c is 0x7FFF0000 / 1024 = 2097088, and 655360 + 2097088 * 34 is
  // clamped to 60 s. At 1048576 bytes, c is 2045, and with no outstanding requests the result is
  // 655360 + 69530 = 724890 units, about 11 s. Each outstanding request adds 4c.
  const int64_t c = 0x7FFF0000LL / (std::max<int64_t>(rate_bytes, 0) + 1024);
  return std::min<int64_t>(kMaxTimeoutUnits, kMinTimeoutUnits + c * (34 + 4 * static_cast<int64_t>(outstanding)));
}

// A quarter of the receive pool's limit, clamped between kMinInFlight and kMaxInFlight, so one
// connection cannot ask for more than the pool could hold several times over.
uint64_t PeerWireConnection::in_flight_cap() {
  return std::clamp<uint64_t>(recv_pool().Limit() / 4, kMinInFlight, kMaxInFlight);
}

// Four times the given rate, with negative rates counted as zero, clamped between kMinInFlight and
// in_flight_cap().
uint64_t PeerWireConnection::in_flight_for(int64_t rate_bytes) const {
  return std::clamp<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, rate_bytes)) * 4, kMinInFlight,
                              in_flight_cap());
}

// Scales the bytes of the current window to a per-second figure, with the age floored at 100 ms so
// a fresh window does not explode. For example, 300000 bytes after 500 ms gives 600000, and after
// 50 ms gives 3000000. Returns 0 with no window or one 2 s or older.
int64_t PeerWireConnection::window_rate() const {
  const int64_t age = static_cast<int64_t>(get_milliseconds()) - window_start_ms_;
  if (window_start_ms_ < 0 || age >= 2000) return 0;
  return static_cast<int64_t>(window_bytes_ * 1000 / static_cast<uint64_t>(std::max<int64_t>(age, 100)));
}

// The window restarts after a second, while window_rate still reads a window up to 2 s old when no
// block has arrived to restart it. The pipeline only grows here; tick() is where it shrinks.
void PeerWireConnection::grow_in_flight(uint64_t length) {
  const int64_t now = static_cast<int64_t>(get_milliseconds());
  if (window_start_ms_ < 0 || now - window_start_ms_ >= 1000) {
    window_start_ms_ = now;
    window_bytes_ = 0;
  }
  window_bytes_ += length;
  // After an empty pick the pipeline stays shut until the tick.
  if (max_in_flight_) max_in_flight_ = std::max(max_in_flight_, in_flight_for(window_rate()));
}

void PeerWireConnection::fill_requests() {
  if (!interested_ || !torrent_) return;
  if (!torrent_->HasFlag(TorrentFile::kHasMetadata) || torrent_->state() != TorrentFile::kDownload) return;
  // Received blocks wait in the receive pool until written: no new
  // requests while it is nearly full.
  if (recv_pool().FreeSpace() <= kReceiveHeadroom) return;
  // Bytes requested and not yet answered, summed over the outstanding records.
  uint64_t outstanding = 0;
  for (const BlockRequest& r : outstanding_requests) outstanding += r.length;
  // This may be negative when max_requests_ dropped below the number already outstanding.
  const int64_t slots = static_cast<int64_t>(max_requests_) - static_cast<int64_t>(outstanding_requests.size());
  // Blocks received and not yet written count against the limit as well,
  // and beyond kMaxUnwritten of them nothing new is asked for: the disk sets
  // the pace, and what a download holds stays bounded. A write that frees
  // their room resumes the requests (ResumeAfterPoolRoom).
  const uint64_t unwritten = recv_pool().Used();
  const uint64_t held = outstanding + unwritten;
  const bool full = held >= max_in_flight_ || unwritten >= kMaxUnwritten;
  // Marks that bytes, not request slots, stopped the pipeline while unwritten blocks exist, so a
  // later write can ask for a resume; tick() clears the mark.
  if (slots > 0 && full && max_in_flight_ && unwritten) requests_held_ = true;
  if (slots <= 0 || full) return;
  const int speed = TorrentFile::SpeedClass(rate().receive_rate_fast, torrent_->download_rate());
  // This is positive because `full` was false. It is capped because PickBlocks takes an int32_t
  // budget.
  const int64_t budget = std::min<int64_t>(static_cast<int64_t>(max_in_flight_ - held), INT32_MAX);
  // At most `slots` blocks can be picked, one per free request slot.
  picked_.resize(static_cast<size_t>(slots));
  const int n = torrent_->PickBlocks(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), picked_.data(),
                                     static_cast<int32_t>(budget), static_cast<int>(slots), speed, last_piece_,
                                     &last_new_piece_ms_, false, std::max<int32_t>(1, blocks_per_request_));
  if (n <= 0) {
    Log("%A: did not pick any blocks. blocking peer temporarily", &remote_);
    // Nothing goes out until the next tick opens the pipeline again.
    max_in_flight_ = 0;
    return;
  }
  // Stops as soon as the connection starts closing, leaving the remaining picks unqueued.
  for (int i = 0; i < n && !closing_; i++) queue_request(picked_[static_cast<size_t>(i)]);
}

void PeerWireConnection::queue_request(BlockRequest record) {
  // A negative deadline on a picked record is refused outright.
  if (record.deadline < 0) {
    qv_assert(record.deadline >= 0);
    return;
  }
  DownloadingPiece* piece =
      record.piece < torrent_->piece_count() ? torrent_->GetDownloadingPiece(record.piece) : nullptr;
  // Drops picks whose piece is not being downloaded, whose block index is out of range, or whose
  // block has already arrived.
  if (!piece || record.block >= piece->block_count ||
      (piece->blocks[static_cast<size_t>(record.block)] & DownloadingPiece::kReceived))
    return;
  const int64_t now = seconds_clock();
  record.deadline = now + request_timeout_units(outstanding_requests.size(), rate().receive_rate_transfer) / 65536;
  // The piece's deadline takes this one when it is unset, later than this one, or already past, so
  // it tracks the earliest live request.
  if (piece->deadline < 0 || piece->deadline > record.deadline || piece->deadline < now)
    piece->deadline = record.deadline;
  if (!download_start_) download_start_ = now;
  last_receive_ = now;
  last_piece_ = static_cast<int64_t>(record.piece);
  outstanding_requests.push_back(record);
  // Message 6 is the block request; the record was queued first so that the answer can be matched
  // against it.
  send_block_message(6, record.piece, record.offset, record.length);
}

void PeerWireConnection::send_block_message(uint8_t id, uint64_t piece, uint64_t begin, uint64_t length) {
  uint8_t p[12];
  store_be32(p, piece);
  store_be32(p + 4, begin);
  store_be32(p + 8, length);
  send_message(id, p, sizeof p);
}

void PeerWireConnection::cancel_request(BlockRequest r) {
  // Message 8 is the cancel. The caller has already taken the record out of outstanding_requests;
  // here it moves to given_up_requests with a fresh deadline, so a late block can still be matched
  // and the record is released when that deadline passes.
  send_block_message(8, r.piece, r.offset, r.length);
  DownloadingPiece* piece = r.piece < torrent_->piece_count() ? torrent_->GetDownloadingPiece(r.piece) : nullptr;
  if (piece) piece->deadline = torrent_->GetPieceRequestTime(r.piece);
  r.deadline =
      seconds_clock() + request_timeout_units(outstanding_requests.size(), rate().receive_rate_transfer) / 65536;
  given_up_requests.push_back(r);
  // Any connection may deliver a block given up here.
  if (piece && r.block < piece->block_count)
    piece->blocks[static_cast<size_t>(r.block)] |= DownloadingPiece::kAbandoned;
  if (!outstanding_requests.empty()) last_piece_ = static_cast<int64_t>(outstanding_requests.back().piece);
}

void PeerWireConnection::release_requests(bool timed_out) {
  if (!torrent_) return;
  // Both lists are emptied before any release call, so nothing released here can be found in them
  // again.
  std::vector<BlockRequest> cancelled;
  std::vector<BlockRequest> outstanding;
  cancelled.swap(given_up_requests);
  outstanding.swap(outstanding_requests);
  // Given-up records are released only when the requests did not time out; each list is released
  // newest first.
  if (!timed_out)
    for (auto it = cancelled.rbegin(); it != cancelled.rend(); ++it) torrent_->ReleaseBlockRequest(*it, false, true);
  for (auto it = outstanding.rbegin(); it != outstanding.rend(); ++it)
    torrent_->ReleaseBlockRequest(*it, timed_out, true);
  download_start_ = 0;
}

// ---------------------------------------------------------------------------
// Blocks that arrive

bool PeerWireConnection::on_piece(uint64_t length) {
  // Returns false when the body is too short to hold piece and begin.
  if (length < 8) return false;
  uint8_t head[8];
  read_into(head, sizeof head);
  const uint64_t piece = load_be32(head);
  const uint64_t begin = load_be32(head + 4);
  const uint64_t n = length - 8;
  partial_piece_bytes_ = 0;
  // An empty block carries no data and only goes to note_complete_peer.
  if (n == 0) {
    note_complete_peer();
    return true;
  }
  auto* data = static_cast<uint8_t*>(recv_pool().Alloc(static_cast<size_t>(n)));
  if (!data) {
    // The pool was checked before the dispatch; another thread took the room.
    const uint8_t* skipped = read_bytes(static_cast<size_t>(n));
    (void)skipped;
    return true;
  }
  read_into(data, static_cast<size_t>(n));
  if (TrafficStatListener* listener = torrent_->folder_listener) listener->OnBytesReceived(static_cast<uint32_t>(n));
  // Without metadata the count is zero, so every block is dropped by the range check below.
  const uint64_t count = torrent_->HasFlag(TorrentFile::kHasMetadata) ? torrent_->piece_count() : 0;
  // A block must lie inside its piece. For example, begin 16000 with 500 bytes in a 16384-byte
  // piece ends at 16500 and is freed.
  if (piece >= count || begin + n > torrent_->PieceSize(piece)) {
    recv_pool().Free(data);
    return true;
  }
  // A failed transform returns false, unlike the silent drops above.
  if (uses_block_transform() && !transform_block(piece, begin, data, static_cast<size_t>(n))) {
    recv_pool().Free(data);
    return false;
  }
  const int64_t now = seconds_clock();
  last_receive_ = now;
  last_activity = now;
  const bool downloading = torrent_->state() == TorrentFile::kDownload;
  DownloadingPiece* record = downloading ? torrent_->GetDownloadingPiece(piece) : nullptr;
  if (record) record->deadline = torrent_->GetPieceRequestTime(piece);

  // A block answers a request only when piece, offset and length all match.
  auto found = std::find_if(outstanding_requests.begin(), outstanding_requests.end(), [&](const BlockRequest& r) {
    return r.piece == piece && r.offset == begin && r.length == n;
  });
  if (found != outstanding_requests.end()) {
    on_requested_block(static_cast<size_t>(found - outstanding_requests.begin()), record, data, n, now);
    return true;
  }
  on_unrequested_block(piece, begin, data, n, record, downloading);
  return true;
}

void PeerWireConnection::on_requested_block(size_t at, DownloadingPiece* record, uint8_t* data, uint64_t n,
                                            int64_t now) {
  // Requests sent before it are still unanswered: they age.
  for (size_t i = 0; i < at; i++) outstanding_requests[i].deadline--;
  const BlockRequest r = outstanding_requests[at];
  // A round trip is sampled only when this block ends the piece.
  if (record && r.offset + n == record->size) sample_round_trip(*record, r.block);
  if (peer) {
    peer->rate().Add(static_cast<int64_t>(n), 0);
    peer->TouchDataRecv();
  }
  outstanding_requests.erase(outstanding_requests.begin() + static_cast<int64_t>(at));
  grow_in_flight(n);
  // The requests behind it get the time a block takes at the current rate.
  const int64_t c = 0x7FFF0000LL / (std::max<int64_t>(rate().receive_rate_fast, 0) + 1024);
  // Index at + k - 1 starts at the record that moved into the erased slot, so the k-th request
  // behind gets k block times.
  for (size_t k = 1; at + k - 1 < outstanding_requests.size(); k++) {
    BlockRequest& next = outstanding_requests[at + k - 1];
    next.deadline = std::max<int64_t>(
        next.deadline, now + std::min<int64_t>(static_cast<int64_t>(k) * 4 * c, kMaxTimeoutUnits) / 65536);
  }
  // The buffer goes back to the pool unless OnBlockReceived accepts it.
  if (!record || !torrent_->OnBlockReceived(r, data, this)) recv_pool().Free(data);
  if (!closing_) {
    UpdateInterest();
    // The download clock restarts at each received block, and stops when nothing is outstanding.
    download_start_ = outstanding_requests.empty() ? 0 : now;
  }
}

void PeerWireConnection::sample_round_trip(const DownloadingPiece& record, uint64_t block) {
  // A block with no recorded first-request time gives no sample.
  if (block >= record.first_request_ms.size() || !record.first_request_ms[static_cast<size_t>(block)]) return;
  const int64_t sample = static_cast<int64_t>(get_milliseconds()) -
                         static_cast<int64_t>(record.first_request_ms[static_cast<size_t>(block)]);
  const int64_t old = rtt_average_;
  // Moving averages with gains of 1/8 and 1/4; the deviation compares against the old average. For
  // example, an average of 100 with a sample of 180 becomes 110, and a deviation of 20 becomes 20
  // + (80 - 20) / 4 = 35.
  rtt_average_ += (sample - rtt_average_) >> 3;
  rtt_deviation_ += ((sample > old ? sample - old : old - sample) - rtt_deviation_) >> 2;
}

void PeerWireConnection::on_unrequested_block(uint64_t piece, uint64_t begin, uint8_t* data, uint64_t n,
                                              DownloadingPiece* record, bool downloading) {
  // The given-up list is searched with the same three-field match as outstanding_requests.
  auto given_up = std::find_if(given_up_requests.begin(), given_up_requests.end(), [&](const BlockRequest& r) {
    return r.piece == piece && r.offset == begin && r.length == n;
  });
  if (given_up != given_up_requests.end()) {
    BlockRequest r = *given_up;
    given_up_requests.erase(given_up);
    // The record went with its last requested block: nothing to write into.
    if (torrent_->ReleaseBlockRequest(r, true, true)) {
      recv_pool().Free(data);
      return;
    }
    record = downloading ? torrent_->GetDownloadingPiece(piece) : nullptr;
  }
  // A block nobody waits for any more is still taken when it was given up
  // and is still missing: any connection may deliver it.
  if (record && record->block_size && begin % record->block_size == 0) {
    const uint64_t block = begin / record->block_size;
    if (block < record->block_count && n == record->BlockLength(block)) {
      const uint8_t st = record->blocks[static_cast<size_t>(block)];
      if ((st & DownloadingPiece::kAbandoned) && !(st & DownloadingPiece::kReceived)) {
        BlockRequest r;
        r.piece = piece;
        r.block = block;
        r.offset = block * record->block_size;
        r.length = n;
        // The peer's meter counts the bytes before OnBlockReceived decides; if that call refuses
        // the block, the buffer is freed below.
        if (peer) peer->rate().Add(static_cast<int64_t>(n), 0);
        if (torrent_->OnBlockReceived(r, data, this)) return;
      }
    }
  }
  recv_pool().Free(data);
}

bool PeerWireConnection::on_reject(const uint8_t* p) {
  const BlockSpan b = read_block_span(p);
  auto same = [&](const BlockRequest& r) { return r.piece == b.piece && r.offset == b.begin && r.length == b.length; };
  // Given-up records are checked before outstanding ones, and only the first match is removed and
  // released.
  for (std::vector<BlockRequest>* list : {&given_up_requests, &outstanding_requests}) {
    auto it = std::find_if(list->begin(), list->end(), same);
    if (it == list->end()) continue;
    BlockRequest r = *it;
    list->erase(it);
    torrent_->ReleaseBlockRequest(r, true, true);
    if (outstanding_requests.empty()) download_start_ = 0;
    return true;
  }
  // A reject for something never asked for.
  return false;
}

// ---------------------------------------------------------------------------
// The remote's requests

bool PeerWireConnection::on_request(const uint8_t* p) {
  const auto [piece, begin, length] = read_block_span(p);
  // A request is valid only with metadata and a piece within both the remote's have count and the
  // piece count; an invalid request returns false.
  if (!torrent_->HasFlag(TorrentFile::kHasMetadata) || piece >= have_bits_count_ || piece >= torrent_->piece_count())
    return false;
  const uint64_t size = torrent_->PieceSize(piece);
  // The length must be between 1 and kMaxRequestLength and the span must fit in a piece this side
  // holds.
  if (length < 1 || length > kMaxRequestLength || begin >= size || begin + length > size || !torrent_->HasPiece(piece))
    return false;
  // With kMaxQueuedUploads already waiting, the request is answered with a reject and counted in
  // refused_requests_.
  if (uploads_.size() >= kMaxQueuedUploads) {
    refused_requests_++;
    send_reject(piece, begin, length);
    return true;
  }
  // No disk job is attached yet; serve_uploads starts the read when the budget allows it.
  uploads_.push_back(std::unique_ptr<Upload>(new Upload{piece, begin, length, nullptr, this}));
  serve_uploads();
  return true;
}

void PeerWireConnection::on_cancel(const uint8_t* p) {
  const auto [piece, begin, length] = read_block_span(p);
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    Upload* u = it->get();
    if (u->piece != piece || u->begin != begin || u->length != length) continue;
    // A matching queued upload is answered with a reject. Clearing the job's user makes
    // read_completion free the buffer instead of calling back into a record that no longer exists.
    send_reject(piece, begin, length);
    if (u->job) u->job->user = nullptr;
    uploads_.erase(it);
    serve_uploads();
    return;
  }
  // A block already handed to the socket is not taken back: the socket's
  // queue may have passed it through the connection's cipher already.
}

void PeerWireConnection::send_reject(uint64_t piece, uint64_t begin, uint64_t length) {
  send_block_message(16, piece, begin, length);
}

void PeerWireConnection::serve_uploads() {
  if (!handshake_completed || !peer || !torrent_ || closing_) return;
  // About a second of the upload rate, at least 1 MiB and at most
  // kMaxReadAhead, beyond what is queued and what is being read.
  int64_t budget =
      std::clamp<int64_t>(peer->rate().GetUploadRate(), 1048576, kMaxReadAhead) - static_cast<int64_t>(send_queued());
  for (const std::unique_ptr<Upload>& u : uploads_)
    if (u->job) budget -= static_cast<int64_t>(u->length);
  if (budget <= 0) return;
  for (std::unique_ptr<Upload>& u : uploads_) {
    if (u->job) continue;
    // The buffer has room for kPieceHead in front, so the piece message can be sent from one
    // allocation.
    auto* buffer = static_cast<uint8_t*>(send_pool().Alloc(static_cast<size_t>(u->length + kPieceHead)));
    if (!buffer) break;
    TorrentJob* job = TorrentJob::Queue(TorrentJob::kRead, &torrent_->storage(), read_completion, u.get());
    // The storage is addressed as one flat byte range: piece times piece length plus begin.
    job->offset = u->piece * torrent_->piece_length() + u->begin;
    job->length = u->length;
    job->buffer = buffer;
    job->header_size = kPieceHead;
    job->piece = u->piece;
    job->abandon = read_abandoned;
    u->job = job;
    DiskIO::AddJob(job);
    budget -= static_cast<int64_t>(u->length);
    // The budget is checked only after a read is queued, so the last read may overshoot it.
    if (budget <= 0) break;
  }
}

void PeerWireConnection::drop_uploads(bool with_rejects) {
  std::vector<std::unique_ptr<Upload>> uploads;
  uploads.swap(uploads_);
  for (std::unique_ptr<Upload>& u : uploads) {
    // Rejects go out only after the handshake. Each running job is detached, and the records are
    // destroyed when the local vector goes out of scope.
    if (with_rejects && handshake_completed) send_reject(u->piece, u->begin, u->length);
    if (u->job) u->job->user = nullptr;
  }
}

void PeerWireConnection::read_completion(TorrentJob* job) {
  uint8_t* buffer = job->buffer;
  auto* upload = static_cast<Upload*>(job->user);
  // A null user means the upload was cancelled or dropped; only the buffer is freed.
  if (!upload) {
    job->buffer = nullptr;
    if (buffer) send_pool().Free(buffer);
    return;
  }
  upload->owner->on_read_done(upload, job);
}

void PeerWireConnection::read_abandoned(TorrentJob* job) {
  if (job->buffer) send_pool().Free(job->buffer);
  job->buffer = nullptr;
  // The record waits for a new read.
  if (auto* upload = static_cast<Upload*>(job->user)) upload->job = nullptr;
}

void PeerWireConnection::on_read_done(Upload* upload, TorrentJob* job) {
  uint8_t* buffer = job->buffer;
  job->buffer = nullptr;
  const uint64_t piece = upload->piece, begin = upload->begin, length = upload->length;
  auto it = std::find_if(uploads_.begin(), uploads_.end(),
                         [&](const std::unique_ptr<Upload>& u) { return u.get() == upload; });
  // The record is taken out of uploads_ but kept alive until the function returns.
  std::unique_ptr<Upload> keep;
  if (it != uploads_.end()) {
    keep = std::move(*it);
    uploads_.erase(it);
  }
  // A failed read is answered with a reject and reported to the transfer as an error.
  if (job->result != 0) {
    send_reject(piece, begin, length);
    send_pool().Free(buffer);
    if (torrent_) torrent_->SetError(job->result, "ReadFromDisk");
    return;
  }
  uint8_t* data = buffer + kPieceHead;
  // A failed transform frees the buffer without sending any reject.
  if (uses_block_transform() && !transform_block(piece, begin, data, static_cast<size_t>(length))) {
    qv_assert(!"block transform failed");
    send_pool().Free(buffer);
    return;
  }
  const int64_t now = seconds_clock();
  last_receive_ = last_send_ = now;
  last_activity = now;
  // The length prefix counts the id byte, piece and begin (9 bytes) plus the data; message 7
  // carries a block.
  store_be32(buffer, length + 9);
  buffer[4] = 7;
  store_be32(buffer + 5, piece);
  store_be32(buffer + 9, begin);
  // Counted before the write, which may send (and report) at once.
  payload_to_count_ += length;
  write(buffer, static_cast<size_t>(length + kPieceHead), false, true, release_send_block);
  if (peer) peer->TouchDataSent();
  if (torrent_) {
    torrent_->bytes_uploaded += length;
    torrent_->SetLastActivity(now);
  }
  serve_uploads();
}

void PeerWireConnection::on_sent(uint64_t n) {
  TcpSocket::on_sent(n);
  // For example, with 16384 payload bytes pending and 20000 bytes sent, 16384 are counted and none
  // remain.
  const uint64_t payload = std::min(n, payload_to_count_);
  payload_to_count_ -= payload;
  // The peer's meter and the folder count the same bytes: those sent.
  if (payload && peer) peer->rate().Add(0, static_cast<int64_t>(payload));
  if (payload && torrent_ && torrent_->folder_listener)
    torrent_->folder_listener->OnBytesSent(static_cast<uint32_t>(payload));
}

// ---------------------------------------------------------------------------
// The once-a-second upkeep

void PeerWireConnection::expire_requests() {
  const int64_t now = seconds_clock();
  // Takes the expired records out of `list`, the first one only after its
  // grace, and hands each to `expire`.
  auto sweep = [now](std::vector<BlockRequest>& list, const auto& expire) {
    // `grace` is reset after the first record examined, so only the record at the front is spared.
    // With now at 100, a front record due at 50 stays because 50 + 60 is not below 100, while the
    // next record due at 90 expires.
    int64_t grace = kOldestGrace;
    for (size_t i = 0; i < list.size();) {
      BlockRequest r = list[i];
      const bool expired = r.deadline + grace < now;
      grace = 0;
      if (!expired) {
        i++;
        continue;
      }
      list.erase(list.begin() + static_cast<int64_t>(i));
      expire(r);
    }
  };
  // Outstanding records are swept first; cancel_request appends them to given_up_requests with
  // future deadlines, so the second sweep keeps them.
  sweep(outstanding_requests, [this](const BlockRequest& r) { cancel_request(r); });
  sweep(given_up_requests, [this](const BlockRequest& r) { torrent_->ReleaseBlockRequest(r, true, true); });
  if (outstanding_requests.empty()) download_start_ = 0;
}

void PeerWireConnection::tick() {
  NetworkLock lock;
  if (closing_ || !torrent_ || !handshake_completed) return;
  // A resume request from another thread clears the hold on requests and reopens receiving when it
  // was paused.
  if (resume_asked_.exchange(false)) {
    requests_held_ = false;
    if (receive_paused_) {
      receive_paused_ = false;
      mark_dirty();
    }
  }
  if (should_request_metadata()) request_metadata();
  UpdateInterest();
  // fill_requests still sees max_in_flight_ from the previous tick, including a zero after an
  // empty pick; the value is recomputed below.
  fill_requests();
  if (closing_) return;
  expire_requests();
  metadata_timeout();
  outstanding_requests.shrink_to_fit();
  given_up_requests.shrink_to_fit();
  if (peer) peer->rate().Tick();
  rate().send_weight = rate().receive_weight = 1;
  const int64_t now = seconds_clock();
  // A clock that ran back resets last_send_, so the keep-alive is not held off.
  if (now < last_send_) last_send_ = now;
  if (now - last_send_ > 10 && state() != kTcpRemoteClosed) {
    // Four zero bytes form a message of length zero, sent after more than 10 s with nothing sent.
    static const uint8_t kKeepAlive[4] = {0, 0, 0, 0};
    write(kKeepAlive, sizeof kKeepAlive);
    last_send_ = now;
    mark_dirty();
  }
  serve_uploads();
  uploads_.shrink_to_fit();
  const int64_t base = peer ? peer->rate().GetDownloadRate() : rate().receive_rate_fast;
  // The pipeline is set from the larger of the longer-term rate and the current window's rate.
  max_in_flight_ = in_flight_for(std::max(base, window_rate()));
  download_rate = rate().receive_rate_fast;
  upload_rate = rate().send_rate_fast;
  busy_download_rate = rate().receive_rate_transfer;
}

// ---------------------------------------------------------------------------
// Encrypted-peer transform

bool PeerWireConnection::uses_block_transform() const {
  if (!torrent_) return false;
  VirtualSocket* c = carrier();
  // The key type is taken from the carrier's handler when the connection has a carrier, and from
  // its own handler otherwise.
  EncryptHandler* h = c ? c->GetEncryptHandler() : encryption_handler();
  if (!h || h->GetKeyType() != 4) return false;
  const std::shared_ptr<FolderKey>& key = torrent_->folder_key();
  return key && key->GetKind() == FolderKey::kUnmanaged && key->CanEncrypt();
}

bool PeerWireConnection::transform_block(uint64_t piece, uint64_t begin, uint8_t* data, size_t length) {
  const std::shared_ptr<FolderKey>& key = torrent_->folder_key();
  std::shared_ptr<SyncSecret> secret = key ? key->GetSecret() : nullptr;
  Vector<uint8_t> content = secret ? secret->GetContentKey() : Vector<uint8_t>();
  // The transform fails when the content key is shorter than 16 bytes, the piece is out of range,
  // or there are no piece hashes.
  if (content.size() < 16 || piece >= torrent_->piece_count() || !torrent_->piece_hashes()) return false;
  const uint64_t piece_offset = piece * torrent_->piece_length();
  uint8_t offset_le[8];
  store_le64(offset_le, piece_offset);
  // The IV is the first 16 bytes of SHA-1 over the key's first 16 bytes, the piece's 20-byte hash
  // and the piece offset as 8 little-endian bytes, so it differs per piece. The counter runs on
  // the absolute byte offset, and the same XOR serves blocks received and blocks sent.
  SHA1Hasher h;
  h.update(content.begin(), 16);
  h.update(torrent_->piece_hashes() + piece * 20, 20);
  h.update(offset_le, sizeof offset_le);
  uint8_t iv[16];
  memcpy(iv, h.finish(), sizeof iv);
  uint64_t at = piece_offset + begin;
  // The keystream runs in 16-byte steps: a block that starts inside one is
  // brought to the next step through a small buffer.
  if (const size_t lead = static_cast<size_t>(at % 16)) {
    uint8_t step[16] = {};
    const size_t take = std::min(length, 16 - lead);
    memcpy(step + lead, data, take);
    if (!AesCtrXor(step, sizeof step, content.begin(), at - lead, iv)) return false;
    memcpy(data, step + lead, take);
    data += take;
    length -= take;
    at += take;
  }
  return length == 0 || AesCtrXor(data, length, content.begin(), at, iv);
}
