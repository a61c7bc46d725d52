// The peer wire connection (see PeerWireConnection.h): construction and
// attachment, the message loop and the dispatch of the piece-announcing
// messages, the bitfield this side sends, the close-when-done check and the
// one way a connection ends. The handshakes, requests and uploads, and the
// extension protocol have files of their own.
#include "transfer/PeerWireConnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/EncryptHandler.h"
#include "foundation/ByteUtil.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/qvlog.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "transfer/PeerWireBitfield.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/WirePeer.h"

namespace {

// Accepted connections for each transport kind, indexed by transport (0 to 4); only ever raised.
std::atomic<int64_t> g_incoming[5];
// Incoming connection objects alive: raised on acceptance, lowered in the destructor when
// incoming_ is set.
std::atomic<int64_t> g_live_incoming{0};
// Connection objects alive: raised in the constructor, lowered in the destructor.
std::atomic<int64_t> g_live{0};
// Outgoing attempts in progress: TCP, and every other transport.
std::atomic<int64_t> g_connecting[2];

// Reasons that end a connection without an error.
bool reason_is_error(const char* reason) {
  // A null reason counts as no error. "Is seed" and "Synced" are the two ordinary endings
  // CheckStillUseful produces.
  return reason && strcmp(reason, "Is seed") != 0 && strcmp(reason, "Synced") != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

PeerWireConnection::PeerWireConnection(int32_t kind) : created_(seconds_clock()) {
  // A kind outside 0 to 4 would index g_incoming past its end, so it is reported and replaced by
  // TCP.
  if (kind < 0 || kind > 4) {
    assert_failed(__FILE__, __LINE__);
    kind = kTransportTcp;
  }
  transport = kind;
  // Starts in the connected error step, so on_data treats an error raised before any protocol step
  // as an error on a connection.
  set_error_step(kStepErrorConnected);
  // A placeholder tag that SetPeer replaces with the device's tag and name.
  display_tag_ = string_fmt("[0000] \"unknown-%p\"", this);
  client_name_ = "";
  // Send, receive and activity times all start at creation.
  last_send_ = last_receive_ = created_;
  last_activity = created_;
  g_live++;
  // Registers with the receive pool, whose freed room comes back through ResumeAfterPoolRoom. The
  // flag tells the destructor whether there is anything to untrack.
  pool_tracked_ = SyncMemoryPool::Instance().GetRecvPool().Track(this);
}

PeerWireConnection::~PeerWireConnection() {
  // The object may be destroyed only after disconnect has cleared torrent_ and handshake_completed
  // and no requests, uploads or metadata requests remain.
  qv_assert(!torrent_ && !handshake_completed && outstanding_requests.empty() && uploads_.empty() &&
            metadata_requests_.empty());
  // Reads still under way finish into nothing.
  drop_uploads(false);
  if (pool_tracked_) SyncMemoryPool::Instance().GetRecvPool().Untrack(this);
  // An outgoing connection destroyed while still counted as connecting leaves the count here.
  leave_connecting_count();
  g_live--;
  if (incoming_) g_live_incoming--;
}

int64_t PeerWireConnection::incoming_count(int32_t kind) {
  // Kinds outside 0 to 4 answer 0 instead of indexing past the array.
  return kind >= 0 && kind <= 4 ? g_incoming[kind].load() : 0;
}
int64_t PeerWireConnection::live_incoming_count() { return g_live_incoming.load(); }
int64_t PeerWireConnection::live_count() { return g_live.load(); }
// Index 0 is TCP and index 1 is every other transport, the same split Connect and
// leave_connecting_count use.
int64_t PeerWireConnection::connecting_count(bool tcp) { return g_connecting[tcp ? 0 : 1].load(); }

void PeerWireConnection::leave_connecting_count() {
  // The flag makes leaving happen only once: disconnect and the destructor both call this, and
  // only the first call lowers the count.
  if (!counted_connecting_) return;
  counted_connecting_ = false;
  std::atomic<int64_t>& n = g_connecting[transport == kTransportTcp ? 0 : 1];
  // fetch_sub answers the old value. An old value of 0 or less means the count has gone negative,
  // so it is reported and reset to 0.
  if (n.fetch_sub(1) <= 0) {
    // The count never goes below zero.
    assert_failed(__FILE__, __LINE__);
    n.store(0);
  }
}

void PeerWireConnection::AttachToTorrent(TorrentFile* torrent) {
  NetworkLock lock;
  // Attaching twice, or attaching to no transfer, is asserted and ignored.
  if (torrent_ || !torrent) {
    qv_assert(!torrent_ && torrent);
    return;
  }
  torrent_ = torrent;
  rate().add_channel(&torrent->bandwidth_channel());
  const GlobalBandwidthChannels& channels = global_bandwidth_channels();
  // The global and peer channels are joined only when the session has them.
  if (channels.global) rate().add_channel(channels.global);
  if (channels.peers) rate().add_channel(channels.peers);
  // The channel of internet traffic waits for configure_rates: an outgoing
  // connection is attached before it knows its address.
  have_bits_count_ = torrent->piece_count();
  piece_bits.clear();
  if (have_bits_count_) {
    uint8_t* bits = piece_bits.append_uninit(static_cast<int64_t>(bitfield_bytes(have_bits_count_)));
    memset(bits, 0, static_cast<size_t>(bitfield_bytes(have_bits_count_)));
  }
  have_count = 0;
  last_send_ = seconds_clock();
  torrent->AddPeer(this);
  // The value is rescaled only when it is already nonzero: a twentieth of the file, capped at 1
  // MiB, divided by the piece length, and at least 1. Example: a 40 MiB file with 256 KiB pieces
  // gives 2 MiB, capped to 1048576, divided by 262144 = 4.
  if (blocks_per_request_ && torrent->piece_length()) {
    uint64_t wanted = std::min<uint64_t>(torrent->storage().length() / 20, 1048576);
    blocks_per_request_ = static_cast<int32_t>(std::max<uint64_t>(1, wanted / torrent->piece_length()));
  }
  torrent->SetLastActivity(seconds_clock());
}

void PeerWireConnection::SetPeer(const std::shared_ptr<WirePeer>& record) {
  NetworkLock lock;
  // A null record only clears the handle; the id, tag and in-flight limit keep their old values.
  peer = record;
  if (!record) return;
  memcpy(peer_id, record->WireId(), sizeof peer_id);
  peer_id_length = sizeof peer_id;
  // The tag is the last two id bytes read big-endian: id bytes 0x12 and 0x34 give 0x1234.
  short_tag = static_cast<uint16_t>(peer_id[18] << 8 | peer_id[19]);
  display_tag_ = string_fmt("[0x%04X] \"%s\"", short_tag, record->GetDisplayName());
  // The in-flight ceiling starts at the device's measured download rate, clamped between
  // kMinInFlight and in_flight_cap(). A negative rate counts as 0 and so gives the minimum.
  max_in_flight_ = std::clamp<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, record->rate().GetDownloadRate())),
                                        kMinInFlight, in_flight_cap());
}

void PeerWireConnection::Connect(const SockAddr& address, std::unique_ptr<EncryptHandler> handler) {
  NetworkLock lock;
  // configure_rates reads target_ for an outgoing connection, and remote_ holds the peer's address
  // from the start.
  target_ = address;
  remote_ = address;
  set_options(static_cast<uint8_t>(options() | kTcpOutgoing));
  if (handler) set_encryption_handler(std::move(handler));
  // The connection stays counted as connecting until disconnect or the destructor calls
  // leave_connecting_count.
  counted_connecting_ = true;
  g_connecting[transport == kTransportTcp ? 0 : 1]++;
  // In kStepNew, on_data starts the outgoing connection. Marking the socket dirty and waking the
  // network thread gets it handled without waiting for a socket event.
  set_protocol_step(kStepNew);
  mark_dirty();
  network_wake(false);
}

void PeerWireConnection::on_connect_start() {
  // An SRP handler queues its opening handshake before the connection
  // exists (not while a proxy comes first: the handler waits for it).
  if (EncryptHandler* h = encryption_handler()) h->Encrypt(nullptr, 0, this, false);
}

void PeerWireConnection::ApplyLocalRateLimit() {
  NetworkLock lock;
  // Takes the network lock because configure_rates changes the rate record and the socket options.
  configure_rates();
}

void PeerWireConnection::configure_rates() {
  // The address this side knows: the remote of an accepted connection, or the target of an
  // outgoing one.
  const SockAddr& at = incoming_ ? remote_ : target_;
  RateRecord& r = rate();
  // Direct TCP to a peer outside the local network joins the session's
  // channel of internet traffic, set from the address now known.
  if (BandwidthChannel* internet = global_bandwidth_channels().internet_tcp) {
    // Other transports and LAN addresses are removed from the channel, so calling again after the
    // address changes corrects the membership.
    if (transport == kTransportTcp && !at.is_lan())
      r.add_channel(internet);
    else
      r.remove_channel(internet);
  }
  // A LAN peer is limited only when the session setting says so, and loses the wide-area mark. Any
  // other peer is always limited and marked wide-area.
  if (at.is_lan()) {
    const bool limited = TorrentSession::Instance()->GetSettings().rate_limit_local_peers;
    set_options(static_cast<uint8_t>(limited ? options() | kTcpRateLimited : options() & ~kTcpRateLimited));
    r.flags = static_cast<uint8_t>(r.flags & ~kRateWideArea);
  } else {
    set_options(static_cast<uint8_t>(options() | kTcpRateLimited));
    r.flags = static_cast<uint8_t>(r.flags | kRateWideArea);
  }
  r.send_weight = r.receive_weight = 1;
  if (!(options() & kTcpRateLimited)) return;
  // A limited connection's peak estimates start at its channels' tightest
  // limit: from the construction value they grow by a fifth a second, so
  // every file's transfer took half a minute to come near the limit.
  int64_t send_limit = 0, receive_limit = 0;
  // Keeps the smallest positive limit; limits of 0 or below mean none. Example: channel limits 0,
  // 500 and 200 give 200.
  auto tighter = [](int64_t held, int64_t limit) { return limit > 0 && (held == 0 || limit < held) ? limit : held; };
  for (int i = 0; i < r.channel_count; i++) {
    send_limit = tighter(send_limit, r.channels[i]->send_limit);
    receive_limit = tighter(receive_limit, r.channels[i]->receive_limit);
  }
  // Peaks only grow here: an estimate already above the tightest limit stays as it is.
  r.send_peak = std::max(r.send_peak, send_limit);
  r.receive_peak = std::max(r.receive_peak, receive_limit);
  rate_start_send_limited(r);
}

void PeerWireConnection::release_hold() {
  NetworkLock lock;
  // The transfer's holds on a pending connection are socket holds.
  if (PeerConnection::hold_count > 0) PeerConnection::hold_count--;
  TcpSocket::release_hold();
}

void PeerWireConnection::ResumeAfterPoolRoom() {
  // The pool calls this with its own lock held, from whichever thread freed
  // a block: only the network thread may touch the socket here; any other
  // asks it to look at the next tick.
  if (network_lock_held()) {
    // Clears the receive pause that read_messages sets when the pool is short, and the held
    // requests.
    receive_paused_ = false;
    requests_held_ = false;
    mark_dirty();
    // Freed during the turn, perhaps after this socket's pass: the next
    // turn reads on without waiting.
    network_request_turn();
    return;
  }
  // Off the network thread, only a flag is set and the network thread woken; the socket is left
  // untouched.
  resume_asked_ = true;
  network_wake(false);
}

// ---------------------------------------------------------------------------
// Incoming

void PeerWireConnection::accept_incoming(const SockAddr& remote, const AcceptedChannelRoutes& routes) {
  qv_assert(network_lock_held());
  remote_ = remote;
  routes_ = routes;
  set_protocol_step(kStepAccepted);
  set_error_step(kStepErrorConnected);
  incoming_ = true;
  // Indexed by transport, which the constructor kept within 0 to 4.
  g_incoming[transport]++;
  g_live_incoming++;
  // Whether the peer is on the LAN is decided once, from the accepted address.
  lan_peer_ = remote.is_lan();
  Log("incoming connection from %A", &remote_);
  set_diffserv(network_config().diffserv_codepoint);
  mark_dirty();
}

// ---------------------------------------------------------------------------
// The receive state machine

bool PeerWireConnection::on_data() {
  // A connection that is closing or closed takes no more input.
  if (closing_ || state() == kTcpClosed) return false;
  const uint16_t step = protocol_step();
  switch (step) {
    case kStepProxyConnectError:
    case kStepProxyError:
    case kStepErrorConnecting:
    case kStepErrorConnected: {
      // In an error step with no error code, only a remote close goes on, to the end-of-file check
      // below; anything else waits.
      if (!error()) {
        if (state() == kTcpRemoteClosed) break;
        return false;
      }
      const int32_t code = error();
      // A time-out reads "Timed out" only in the connected error step. In the other error steps it
      // falls to the generic peer error text.
      if (step == kStepErrorConnected && code == kErrTimedOut)
        disconnect("Timed out", true);
      else if (code == kErrConnAborted)
        disconnect("Connection closed", true);
      else
        disconnect(string_fmt("Peer error: %s", get_error_text(code)).c_str(), true);
      return true;
    }
    default: break;
  }
  // A remote close ends the connection at any step, before that step's handler runs.
  if (state() == kTcpRemoteClosed) {
    disconnect("got eof from remote", true);
    return true;
  }
  // The proxy steps form one contiguous range with a single handler.
  if (step >= kStepProxyFirst && step <= kStepProxyLast) return on_proxy_step();
  switch (step) {
    case kStepNew: return on_outgoing_start();
    case kStepConnected: send_handshake(); return true;
    case kStepAwaitAnswer: return on_handshake_answer();
    case kStepLength:
    case kStepBody: return read_messages();
    // A newly accepted connection turns Nagle off for TCP, then waits for the first bytes under a
    // shorter idle countdown.
    case kStepAccepted:
      if (transport == kTransportTcp) set_nodelay(true);
      set_protocol_step(kStepFirstBytes);
      set_idle_countdown(30);
      return true;
    case kStepFirstBytes: return on_first_bytes();
    case kStepHandshake: return on_remote_handshake();
    case kStepTorrent: return false;
    case kStepAnswering: return on_remote_id();
    default: return false;
  }
}

bool PeerWireConnection::read_messages() {
  MemoryPool& pool = SyncMemoryPool::Instance().GetRecvPool();
  bool progress = false;
  for (;;) {
    // Each pass sets the countdown again, so a steady stream of messages, keep-alives included,
    // keeps renewing it.
    set_idle_countdown(200);
    if (protocol_step() == kStepLength) {
      // With fewer than four bytes the length is still incomplete. refill keeps requests and
      // uploads moving before returning.
      if (consumable() < 4) {
        refill();
        return progress;
      }
      uint8_t head[4];
      read_into(head, sizeof head);
      progress = true;
      const uint64_t length = load_be32(head);
      // A keep-alive: only the idle countdown moves.
      if (length == 0) continue;
      // The length is checked before anything is allocated; a length past the limit ends the
      // connection.
      if (length > kMaxMessageLength) {
        disconnect("Invalid packet length", true);
        return true;
      }
      message_length_ = length;
      last_receive_ = seconds_clock();
      set_protocol_step(kStepBody);
    }
    if (consumable() >= message_length_) {
      // When the pool has less free room than the whole message, reading stops here.
      // ResumeAfterPoolRoom clears the pause.
      if (pool.FreeSpace() < message_length_) {
        // Reading waits for room rather than allocating past the pool.
        receive_paused_ = true;
        refill();
        return progress;
      }
      // The partial-block marker starts again at zero for the next message.
      partial_piece_bytes_ = 0;
      const bool ok = dispatch();
      // If dispatch disconnected, the step is left as it is and the loop ends at once.
      if (closing_ || state() == kTcpClosed) return true;
      if (!ok) {
        disconnect("Bad Packet", true);
        return true;
      }
      set_protocol_step(kStepLength);
      progress = true;
      continue;
    }
    // Part of a message: a block on its way counts as activity.
    if (consumable() > partial_piece_bytes_ + 9) {
      uint8_t head[9];
      peek(head, sizeof head);
      // Id 7 is the block message that dispatch hands to on_piece.
      if (head[0] == 7) {
        partial_piece_bytes_ = consumable() - 9;
        last_receive_ = seconds_clock();
      }
    }
    refill();
    return progress;
  }
}

void PeerWireConnection::refill() {
  // Nothing is asked for or served without a transfer or while closing. Each step can disconnect,
  // so closing_ is checked between the steps.
  if (closing_ || !torrent_) return;
  if (should_request_metadata()) request_metadata();
  if (closing_) return;
  fill_requests();
  if (closing_) return;
  if (!uploads_.empty()) serve_uploads();
}

bool PeerWireConnection::dispatch() {
  const uint64_t length = message_length_;
  uint8_t id = 0;
  peek(&id, 1);
  // Without a transfer, no message is valid, and read_messages then disconnects with "Bad Packet".
  if (!torrent_) return false;
  // A block is not copied into message_: only its id byte is consumed, and on_piece gets the
  // remaining length - 1 bytes.
  if (id == 7) {
    uint8_t one;
    read_into(&one, 1);
    return on_piece(length - 1);
  }
  // Every other message is read whole into message_. p skips the id byte, and n is the payload
  // length.
  message_.resize(static_cast<size_t>(length));
  read_into(message_.data(), static_cast<size_t>(length));
  const uint8_t* p = message_.data() + 1;
  const size_t n = static_cast<size_t>(length - 1);
  last_activity = seconds_clock();
  bool ok;
  bool counts_for_complete = true;
  switch (id) {
    case 0:
    case 1:
    case 2:
    // Ids 0 to 3 are accepted only with an empty payload and cause nothing further here; id 9
    // needs exactly two bytes.
    case 3: ok = n == 0; break;
    case 9: ok = n == 2; break;
    case 4: ok = n == 4 && on_have(p, n); break;
    case 5: ok = on_bitfield(p, n); break;
    case 14: ok = n == 0 && on_have_all_or_none(true); break;
    case 15: ok = n == 0 && on_have_all_or_none(false); break;
    case 6:
      ok = n == 12 && on_request(p);
      // Requests, cancels, rejects, extension messages and bad-piece reports skip
      // note_complete_peer. Only the announcing and empty messages lead to it.
      counts_for_complete = false;
      break;
    case 8:
      ok = n == 12;
      // Any 12-byte cancel is valid, whatever on_cancel finds.
      if (ok) on_cancel(p);
      counts_for_complete = false;
      break;
    case 16:
      ok = n == 12 && on_reject(p);
      counts_for_complete = false;
      break;
    case 20:
      ok = n >= 1 && on_extended(p, n);
      counts_for_complete = false;
      break;
    case 21:
      ok = n == 4;
      if (ok) {
        const uint32_t piece = load_be32(p);
        Log("got bad piece %u", piece);
        // The transfer decides what a bad-piece report means; the message is valid whenever its
        // length is 4.
        torrent_->VerifyBadPiece(this, piece);
      }
      counts_for_complete = false;
      break;
    default: ok = false; break;
  }
  // Skipped when the message led to a disconnect.
  if (ok && counts_for_complete && !closing_) note_complete_peer();
  return ok;
}

void PeerWireConnection::note_complete_peer() {
  if (!torrent_ || !torrent_->HasFlag(TorrentFile::kHasMetadata)) return;
  // completed_at is stamped again each time a remote holding every piece sends a counted message,
  // given metadata and a nonzero count.
  if (have_bits_count_ && have_count == have_bits_count_) torrent_->completed_at = seconds_clock();
}

// ---------------------------------------------------------------------------
// Pieces the remote announces

bool PeerWireConnection::on_have(const uint8_t* p, size_t) {
  const uint64_t piece = load_be32(p);
  const bool known = torrent_->HasFlag(TorrentFile::kHasMetadata);
  // A piece past the current count is valid only without metadata and only up to 65535; the
  // bitfield then grows with zeroed bytes. Example: count 10 (2 bytes) and piece 20 need 3 bytes,
  // so one zero byte is added and the count becomes 21.
  if (piece >= have_bits_count_) {
    // Without metadata the remote may tell of pieces this side cannot
    // count yet, within bounds.
    if (known || piece > 65535) return false;
    const uint64_t old_bytes = bitfield_bytes(have_bits_count_);
    const uint64_t new_bytes = bitfield_bytes(piece + 1);
    if (new_bytes > old_bytes)
      memset(piece_bits.append_uninit(static_cast<int64_t>(new_bytes - old_bytes)), 0,
             static_cast<size_t>(new_bytes - old_bytes));
    have_bits_count_ = piece + 1;
  }
  uint8_t& byte = piece_bits[static_cast<int64_t>(piece / 8)];
  const uint8_t bit = static_cast<uint8_t>(1u << (piece % 8));
  // An announcement repeated for a piece already set changes nothing and is still valid.
  if (byte & bit) return true;
  byte = static_cast<uint8_t>(byte | bit);
  // Without metadata only the count moves. Availability, interest and usefulness wait until pieces
  // can be compared.
  if (!known) {
    have_count++;
    return true;
  }
  torrent_->OnPeerHave(piece);
  // Here interest only turns on: the remote now has a piece this side can request while it
  // downloads.
  if (!interested_ && torrent_->state() == TorrentFile::kDownload && torrent_->IsRequestable(piece))
    set_interested(true);
  gained_bytes_ += static_cast<uint32_t>(torrent_->PieceSize(piece));
  // The report passes have_count + 1 because the count itself is raised only afterwards.
  report_pieces(static_cast<int64_t>(have_count + 1), static_cast<int64_t>(have_bits_count_), piece_bits.begin());
  have_count++;
  // Recomputed from the counts: true exactly when the remote now holds every piece.
  remote_upload_only_ = have_count == have_bits_count_;
  CheckStillUseful();
  return true;
}

bool PeerWireConnection::on_bitfield(const uint8_t* p, size_t n) {
  const bool known = torrent_->HasFlag(TorrentFile::kHasMetadata);
  if (known) {
    // With metadata, the size must match the piece count exactly. The old bits leave the
    // availability before being overwritten, and after_bits_changed adds the new ones back.
    if (n != bitfield_bytes(have_bits_count_)) return false;
    torrent_->UpdateAvailabilityFromBitfield(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), -1);
  } else {
    // Without metadata, the bitfield takes whatever size arrives: n bytes hold n * 8 pieces.
    piece_bits.clear();
    if (n) piece_bits.append_uninit(static_cast<int64_t>(n));
    have_bits_count_ = static_cast<uint64_t>(n) * 8;
  }
  wire_bits_to_memory(p, n, piece_bits.begin());
  // Bits past the piece count are cleared, so they never count or compare.
  if (have_bits_count_) clear_spare_bits(piece_bits.begin(), have_bits_count_);
  has_all_ = false;
  have_count = count_bits(piece_bits.begin(), have_bits_count_);
  // The bits are reported either way, but only with metadata does the availability change.
  post_pieces(true);
  if (known) after_bits_changed();
  return true;
}

bool PeerWireConnection::on_have_all_or_none(bool all) {
  const bool known = torrent_->HasFlag(TorrentFile::kHasMetadata);
  has_all_ = all;
  // Both counts come from the transfer's entry, so the report has a size even before the bitfield
  // does.
  const int64_t count = static_cast<int64_t>(torrent_->entry().GetPieceCount());
  report_pieces(all ? count : 0, count, nullptr);
  // Without metadata the bitfield is dropped, and has_all_ alone keeps the answer.
  if (!known) {
    piece_bits.clear();
    have_bits_count_ = 0;
    have_count = 0;
    return true;
  }
  // With metadata, the old bits leave the availability and every byte takes the answer. Spare bits
  // are then cleared, and after_bits_changed adds the bits back and recounts them.
  torrent_->UpdateAvailabilityFromBitfield(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), -1);
  memset(piece_bits.begin(), all ? 0xFF : 0, static_cast<size_t>(piece_bits.size()));
  if (have_bits_count_) clear_spare_bits(piece_bits.begin(), have_bits_count_);
  after_bits_changed();
  return true;
}

void PeerWireConnection::post_pieces(bool with_bits) {
  report_pieces(static_cast<int64_t>(have_count), static_cast<int64_t>(have_bits_count_),
                with_bits && have_bits_count_ ? piece_bits.begin() : nullptr);
}

void PeerWireConnection::report_pieces(int64_t have, int64_t count, const uint8_t* bits) {
  // Reports only while both a device handle and a transfer are attached; disconnect clears both.
  if (peer && torrent_) peer->OnPieces(*torrent_, have, count, bits);
}

void PeerWireConnection::after_bits_changed() {
  // Adds the current bits to the availability. Callers first remove the previous bits with -1, so
  // each piece counts once per connection.
  torrent_->UpdateAvailabilityFromBitfield(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), 1);
  have_count = count_bits(piece_bits.begin(), have_bits_count_);
  // Once set, the upload-only mark stays. Holding every piece also sets it.
  remote_upload_only_ = remote_upload_only_ || (have_bits_count_ && have_count == have_bits_count_);
  UpdateInterest();
  if (!closing_) CheckStillUseful();
}

// ---------------------------------------------------------------------------
// What this side sends

void PeerWireConnection::send_message(uint8_t id, const uint8_t* payload, size_t length) {
  // A message before the handshake is asserted and dropped.
  if (!handshake_completed) {
    qv_assert(handshake_completed);
    return;
  }
  uint8_t head[5];
  // The length prefix counts the id byte too: a 4-byte payload goes out with length 5.
  store_be32(head, length + 1);
  head[4] = id;
  write(head, sizeof head);
  if (length) write(payload, length);
  last_send_ = seconds_clock();
  // Messages the transfer or the tick cause go out on the next turn.
  mark_dirty();
}

void PeerWireConnection::send_piece_number(uint8_t id, uint32_t piece) {
  NetworkLock lock;
  // Takes the network lock itself. A connection that is closing or has not completed its handshake
  // sends nothing.
  if (closing_ || !handshake_completed) return;
  uint8_t p[4];
  store_be32(p, piece);
  send_message(id, p, sizeof p);
}

void PeerWireConnection::SendHave(uint32_t piece) { send_piece_number(4, piece); }

void PeerWireConnection::SendBadPiece(uint32_t piece) { send_piece_number(21, piece); }

bool PeerWireConnection::torrent_complete() const {
  if (!torrent_) return false;
  // Complete means a nonzero piece count with every piece held.
  return torrent_->piece_count() != 0 && torrent_->held_count() == torrent_->piece_count();
}

void PeerWireConnection::send_bitfield() {
  const uint64_t count = torrent_ ? torrent_->piece_count() : 0;
  const uint64_t held = torrent_ ? torrent_->held_count() : 0;
  // Nothing held sends the empty message 15. Everything held with metadata sends message 14.
  // Anything else sends a bitfield sized to the piece count.
  if (held == 0) {
    send_message(15, nullptr, 0);
  } else if (held == count && torrent_->HasFlag(TorrentFile::kHasMetadata)) {
    send_message(14, nullptr, 0);
  } else {
    // Built on the heap: a large file's bitfield is far larger than what a
    // thread's stack should hold, and the socket takes the buffer as it is.
    const size_t bytes = static_cast<size_t>(bitfield_bytes(count));
    auto* message = new uint8_t[bytes + 5];
    store_be32(message, bytes + 1);
    message[4] = 5;
    const std::vector<uint8_t>& bits = torrent_->held_bits();
    // held_bits may be shorter than the piece count needs, so the rest of the bitfield is
    // zero-filled.
    const size_t have = std::min(bytes, bits.size());
    memory_bits_to_wire(bits.data(), have, message + 5);
    memset(message + 5 + have, 0, bytes - have);
    // In wire order the spare bits are the low ones of the last byte. Example: 10 pieces keep the
    // top 2 bits, mask 0xFF << 6 = 0xC0.
    if (count % 8) message[5 + bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - count % 8));
    write_buffer(message, bytes + 5, false);
    last_send_ = seconds_clock();
  }
  flush_if_ready();
}

// ---------------------------------------------------------------------------
// Close when done

bool PeerWireConnection::CheckStillUseful() {
  NetworkLock lock;
  // Answers false, without disconnecting, while closing, detached or without metadata.
  if (closing_ || !torrent_) return false;
  // Without metadata neither side's pieces can be compared.
  if (!torrent_->HasFlag(TorrentFile::kHasMetadata)) return false;
  const uint64_t count = torrent_->piece_count();
  const uint64_t held = torrent_->held_count();
  const bool complete = count != 0 && held == count;
  const std::vector<uint8_t>& mine = torrent_->held_bits();
  const uint8_t* theirs = piece_bits.begin();
  const bool remote_all = have_bits_count_ != 0 && have_count == have_bits_count_;
  // Both sides hold everything: the ordinary "Is seed" ending, which is not an error.
  if (complete && remote_all) {
    disconnect("Is seed", false);
    return true;
  }
  // This side is complete and the remote only uploads, so neither side wants anything from the
  // other.
  if (complete && remote_upload_only_) {
    disconnect("Not downloading", true);
    return true;
  }
  // The remote only uploads and this side holds at least as many pieces. If every remote piece is
  // held here too, there is nothing to download.
  if (remote_upload_only_ && held >= have_count) {
    if (!has_bit_missing_in(theirs, have_bits_count_, mine.data(), mine.size())) {
      disconnect("Not downloading", true);
      return true;
    }
  }
  // remote_lacks is true when this side holds a piece the remote does not.
  const bool remote_lacks = has_bit_missing_in(mine.data(), count, theirs, static_cast<size_t>(piece_bits.size()));
  // Complete here, the remote's count reaches the piece count and it lacks nothing: an
  // error-flagged "Has everything" ending.
  if (complete && have_count >= count && !remote_lacks) {
    disconnect("Has everything", true);
    return true;
  }
  // While either side still wants a piece, the connection stays open. Otherwise both hold the same
  // pieces, and it ends as "Synced", which is not an error.
  if (remote_lacks || has_bit_missing_in(theirs, have_bits_count_, mine.data(), mine.size())) return false;
  disconnect("Synced", false);
  return true;
}

// ---------------------------------------------------------------------------
// The end

void PeerWireConnection::disconnect(const char* reason) { disconnect(reason, reason_is_error(reason)); }

// Runs once: a second call is asserted and ignored. Requests and uploads are released while
// torrent_ is still set. The peer list entry and the availability go before the bitfield is
// cleared, and torrent_ and the handle are cleared last.
void PeerWireConnection::disconnect(const char* reason, bool error_flag) {
  NetworkLock lock;
  if (closing_) {
    qv_assert(!closing_);
    return;
  }
  closing_ = true;
  // The reason is copied into close_reason_, which is used again below when the device is told.
  close_reason_ = reason ? reason : "";
  Log("disconnect - reason: \"%s\", wb: %Lu, error: %d, ref: %lu", close_reason_, send_queued(), error(),
      static_cast<uint64_t>(TcpSocket::hold_count()));
  // Leaves the connecting count, since the close may come before the connection was ever
  // established.
  leave_connecting_count();
  // A connection the transfer keeps pending learns that it closed.
  if (PeerConnection::hold_count > 0) closed_while_pending = true;
  // Never attached to a transfer: the socket is only reset and marked active and dirty, so the
  // network pass handles the close.
  if (!torrent_) {
    handshake_completed = false;
    reset(false, kTcpClosed);
    set_flags(kSockActive | kSockDirty);
    return;
  }
  if (state() != kTcpIdle) drop_uploads(false);
  handshake_completed = false;
  cancel_metadata_requests();
  release_requests(false);
  TorrentFile* torrent = torrent_;
  // The transfer's peer list is touched only while this connection has a place in it.
  if (torrent_index >= 0) torrent->RemovePeerAt(torrent_index);
  // When a metadata source closes, the transfer picks another one if it still needs metadata.
  if (metadata_source) {
    metadata_source = false;
    if (torrent->HasFlag(TorrentFile::kNeedsMetadata)) torrent->PickMetadataPeer(false);
  }
  // This connection's pieces leave the availability; without metadata they were never added.
  if (torrent->HasFlag(TorrentFile::kHasMetadata))
    torrent->UpdateAvailabilityFromBitfield(piece_bits.begin(), static_cast<size_t>(piece_bits.size()), -1);
  // An outgoing connection reports every ending with its error flag. An incoming one reports only
  // when it was the last peer of a transfer that holds the whole file.
  if (!incoming_ && peer) peer->OnDisconnected(*torrent, error_flag, close_reason_.c_str());
  if (incoming_ && peer && torrent->peers().empty() && torrent->HoldsWholeFile()) peer->OnServedAndIdle(*torrent);
  piece_bits.clear();
  have_bits_count_ = 0;
  // The transfer may be deleted once no socket refers to it.
  rate().remove_channel(&torrent->bandwidth_channel());
  // Clearing peer as well stops report_pieces from reporting anything after this.
  torrent_ = nullptr;
  peer.reset();
  close_when_sent();
}
