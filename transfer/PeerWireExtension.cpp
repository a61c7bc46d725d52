// The extension protocol of a peer wire connection (see PeerWireConnection.h):
// the handshake dictionary both ways, the metadata messages that carry a
// file's "info" dictionary in 16 KiB pieces, when this side asks for them,
// and the upload-only flag. Every number the remote sends is checked before
// it indexes anything.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/NetworkState.h"
#include "net/network.h"
#include "transfer/PeerWireBitfield.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

// The "v" value of every extension handshake this side writes.
constexpr char kClientName[] = "Corvenloft Sync 2.3.7";
// A "v" of at least 8 bytes that begins with this names a client whose
// name is not recorded.
constexpr char kUnrecordedPrefix[8] = {'-', 'U', 'N', 'K', 'N', 'O', 'W', '-'};
// Until a metadata size from this remote is accepted, a new metadata request waits this many
// seconds after the last one (should_request_metadata).
constexpr int64_t kMetadataRetrySeconds = 61;
// A metadata request unanswered for longer than this is dropped, the oldest first
// (metadata_timeout).
constexpr int64_t kMetadataTimeoutSeconds = 120;

// The "msg_type" values of a metadata message, both ways.
enum MetadataType : int64_t { kMetadataRequest = 0, kMetadataData = 1, kMetadataReject = 2 };

// Bencoding pieces built by hand: benc_int(5) gives "i5e", benc_text("m") gives "1:m".
std::string benc_int(int64_t v) { return "i" + std::to_string(v) + "e"; }
std::string benc_text(const char* key) { return std::to_string(strlen(key)) + ":" + key; }
// The length prefix counts bytes, and the string is built with an explicit length, so zero bytes
// in `p` are kept.
std::string benc_bytes(const void* p, size_t n) {
  return std::to_string(n) + ":" + std::string(static_cast<const char*>(p), n);
}

// One bencoded dictionary that fills the body exactly (`exact`) or starts
// it; the position after it, or null.
const char* parse_dictionary(BencEntity& out, const uint8_t* p, size_t n, bool exact) {
  const char* begin = reinterpret_cast<const char*>(p);
  const char* end = out.parse(begin, begin + n);
  // An exact parse is for bodies that are only a dictionary; a metadata data message has raw piece
  // bytes after its dictionary, so there the position after it is what matters.
  if (!end || !out.is_dict() || (exact && end != begin + n)) return nullptr;
  return end;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handshake

void PeerWireConnection::send_extension_handshake() {
  const int64_t now = seconds_clock();
  // Only a transfer with metadata advertises metadata_size and upload_only.
  const bool known = torrent_ && torrent_->HasFlag(TorrentFile::kHasMetadata);
  std::string d = "d";
  // Keys go in this fixed order, each only while it fits.
  auto add = [&](const char* key, const std::string& value) {
    std::string pair = benc_text(key) + value;
    // The +1 keeps room for the closing "e", so the dictionary never exceeds
    // kExtensionHandshakeRoom; a key that does not fit is skipped, and a shorter later key may
    // still go in.
    if (d.size() + pair.size() + 1 <= kExtensionHandshakeRoom) d += pair;
  };
  const int64_t seen = torrent_ ? torrent_->completed_at : 0;
  // A completed_at of 0 means never completed and is sent as -1; otherwise the seconds since
  // completion.
  add("complete_ago", benc_int(seen ? now - seen : -1));
  // The ids this side wants the remote to put in front of its messages; on_extended dispatches on
  // these same numbers.
  add("m", "d" + benc_text("upload_only") + benc_int(kExtensionUploadOnly) + benc_text("ut_metadata") +
               benc_int(kExtensionMetadata) + "e");
  if (known) add("metadata_size", benc_int(static_cast<int64_t>(torrent_->metadata_size())));
  if (NetworkState::GetInstance()->GetKind() == kNetworkMobile) add("3g", benc_int(1));
  const bool udp = transport_over_udp(transport);
  // The external port the session gives for this connection's transport kind.
  add("p", benc_int(TorrentSession::Instance()->GetExternalPort(!udp)));
  add("reqq", benc_int(kMaxRequests));
  // Equal to kMaxRequestLength.
  add("max_req", benc_int(1048576));
  if (known && torrent_complete()) add("upload_only", benc_int(1));
  add("v", benc_bytes(kClientName, strlen(kClientName)));
  uint8_t address[SockAddr::kCompactMax];
  // The remote's own address as seen from here, in compact form.
  const size_t address_length = remote_.to_compact(address, false);
  add("yourip", benc_bytes(address, address_length));
  d += "e";
  // Extended id 0 marks the body as the extension handshake.
  std::string body(1, '\0');
  body += d;
  send_message(20, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

bool PeerWireConnection::on_extended(const uint8_t* p, size_t n) {
  // p[0] is read before any length check, and n - 1 assumes it, so callers pass n of at least 1.
  const uint8_t id = p[0];
  const uint8_t* body = p + 1;
  const size_t length = n - 1;
  BencEntity dict;
  switch (id) {
    case 0:
      // The handshake must be exactly one dictionary; anything else ends the connection.
      if (!parse_dictionary(dict, body, length, true)) return false;
      return on_extension_handshake(dict);
    case kExtensionMetadata: {
      const char* after = parse_dictionary(dict, body, length, false);
      if (!after) return false;
      const auto* data = reinterpret_cast<const uint8_t*>(after);
      // The bytes after the dictionary are the piece data, possibly none.
      return on_metadata_message(dict, data, static_cast<size_t>(body + length - data));
    }
    case kExtensionUploadOnly:
      if (length < 1) return false;
      // Only the first byte counts; any more are ignored. Usefulness is judged again at once.
      remote_upload_only_ = body[0] != 0;
      CheckStillUseful();
      return true;
    case 1:
    case 5:
    case 6:
      // Extensions this side does not use: a well-formed body is ignored.
      return parse_dictionary(dict, body, length, true) != nullptr;
    // Any other id ends the connection.
    default: return false;
  }
}

// Returns false only when the remote's metadata_size conflicts with the transfer; every other key
// that is missing or malformed is skipped.
bool PeerWireConnection::on_extension_handshake(BencEntity& dict) {
  size_t v_length = 0;
  if (const char* v = dict.get_bytes("v", &v_length); v && v_length) {
    // A name already marked "[FAKE]" is kept, and a "v" with the unrecorded prefix changes
    // nothing.
    const bool fake = client_name_.size() >= 6 && memcmp(client_name_.c_str(), "[FAKE]", 6) == 0;
    const bool unrecorded = v_length >= 8 && memcmp(v, kUnrecordedPrefix, 8) == 0;
    if (!fake && !unrecorded) client_name_ = qstring(v, v_length);
  }
  if (const BencEntity* size = dict.find("metadata_size"); size && size->is_int()) {
    const int64_t value = size->as_int64();
    // Zero or negative sizes are ignored. An accepted size sets metadata_ok_, which lets metadata
    // be asked for at once and two pieces at a time.
    if (value > 0) {
      bool accepted;
      if (torrent_->HasFlag(TorrentFile::kNeedsMetadata))
        accepted = torrent_->SetMetadataSize(static_cast<uint64_t>(value));
      else
        accepted = static_cast<uint64_t>(value) == torrent_->metadata_size();
      if (!accepted) return false;
      metadata_ok_ = true;
    }
  }
  if (const BencEntity* reqq = dict.find("reqq"); reqq && reqq->is_int())
    max_requests_ = static_cast<uint32_t>(std::clamp<int64_t>(reqq->as_int64(), 1, kMaxRequests));
  if (dict.get_int64("upload_only", 0) != 0) remote_upload_only_ = true;
  const BencEntity* max_req = dict.find("max_req");
  // In 32 KiB blocks: a max_req of 131072 gives 4, 1048576 gives 32, capped to 8; anything under
  // 65536, or no key, leaves blocks_per_request_ as it was.
  const int64_t q = max_req && max_req->is_int() ? max_req->as_int64() / 32768 : 1;
  if (q >= 2) blocks_per_request_ = static_cast<int32_t>(std::min<int64_t>(q, 8));
  if (BencEntity* m = dict.get_dict("m")) {
    // Extension numbers are one byte on the wire: anything else is ignored.
    auto number = [&](const char* key, uint8_t current) -> uint8_t {
      const BencEntity* e = m->find(key);
      // An absent key gives 0, which turns that extension off; a non-integer or out-of-range value
      // keeps the current id.
      if (!e) return 0;
      if (!e->is_int()) return current;
      const int64_t v = e->as_int64();
      return v < 0 || v > 255 ? current : static_cast<uint8_t>(v);
    };
    remote_metadata_id_ = number("ut_metadata", remote_metadata_id_);
    supports_metadata = remote_metadata_id_ != 0;
    upload_only_id = number("upload_only", upload_only_id);
    // As soon as the remote names an upload_only id, this side's current state goes out.
    if (upload_only_id) send_upload_only_state();
  }
  // The flag counts from the next change of pieces on: the bitfield that
  // follows the handshake decides, so that two seeds part as seeds.
  return true;
}

// ---------------------------------------------------------------------------
// Upload-only flag

void PeerWireConnection::send_upload_only_state() {
  // Complete only with every piece and the metadata both present.
  SendUploadOnly(torrent_complete() && torrent_->HasFlag(TorrentFile::kHasMetadata));
}

void PeerWireConnection::SendUploadOnly(bool complete) {
  NetworkLock lock;
  // Nothing goes out while closing, before the handshakes, or when the remote gave no upload_only
  // id.
  if (closing_ || !handshake_completed || !upload_only_id) return;
  // The remote's id for the extension first, then the flag.
  const uint8_t body[2] = {upload_only_id, static_cast<uint8_t>(complete ? 1 : 0)};
  send_message(20, body, sizeof body);
}

// ---------------------------------------------------------------------------
// Metadata

bool PeerWireConnection::should_request_metadata() {
  if (!torrent_ || !torrent_->HasFlag(TorrentFile::kNeedsMetadata) || !remote_metadata_id_) return false;
  // Once the transfer has picked a metadata peer, only that connection asks.
  if (torrent_->HasFlag(TorrentFile::kMetadataPeerChosen) && !metadata_source) return false;
  if (metadata_ok_) return true;
  const int64_t now = seconds_clock();
  // A clock behind the last request restarts the wait instead of asking.
  if (now < last_metadata_request_) {
    last_metadata_request_ = now;
    return false;
  }
  // With the last request at 100, asking resumes at 161.
  return now - last_metadata_request_ >= kMetadataRetrySeconds;
}

void PeerWireConnection::request_metadata() {
  if (metadata_requests_.size() > 1) return;
  // At most two requests stand at once: with an accepted size the call fills up to two, without
  // one it adds a single piece.
  const int n = metadata_ok_ ? 2 - static_cast<int>(metadata_requests_.size()) : 1;
  uint64_t pieces[2];
  // The transfer chooses the pieces and may return fewer than `n`, or none.
  const int got = torrent_->GetMetadataRequests(pieces, n);
  for (int i = 0; i < got; i++) {
    metadata_requests_.push_back(pieces[i]);
    last_metadata_request_ = seconds_clock();
    send_metadata_message(kMetadataRequest, pieces[i], nullptr, 0);
  }
}

void PeerWireConnection::send_metadata_message(int type, uint64_t piece, const uint8_t* data, size_t length) {
  if (!remote_metadata_id_) {
    // A release build only returns, sending nothing.
    qv_assert(remote_metadata_id_ != 0);
    return;
  }
  std::string d =
      "d" + benc_text("msg_type") + benc_int(type) + benc_text("piece") + benc_int(static_cast<int64_t>(piece));
  // Data and reject messages carry total_size; requests do not.
  if (type != kMetadataRequest)
    d += benc_text("total_size") + benc_int(static_cast<int64_t>(torrent_->metadata_size()));
  d += "e";
  // The first byte is the id the remote gave ut_metadata in its handshake.
  std::string body(1, static_cast<char>(remote_metadata_id_));
  body += d;
  if (length) body.append(reinterpret_cast<const char*>(data), length);
  send_message(20, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

void PeerWireConnection::cancel_metadata_requests() {
  std::vector<uint64_t> pieces;
  // Swapping empties the member first, so the list is empty even when there is no transfer.
  pieces.swap(metadata_requests_);
  if (!torrent_) return;
  for (uint64_t piece : pieces)
    if (torrent_->IsMetadataRequested(piece)) torrent_->RemoveMetadataRequest(piece);
  last_metadata_request_ = 0;
}

bool PeerWireConnection::on_metadata_message(BencEntity& dict, const uint8_t* data, size_t data_length) {
  // Metadata messages from a remote that named no ut_metadata id are ignored.
  if (!remote_metadata_id_) return true;
  const BencEntity* type_entry = dict.find("msg_type");
  const BencEntity* piece_entry = dict.find("piece");
  const int64_t type = type_entry && type_entry->is_int() ? type_entry->as_int64() : -1;
  // A missing or non-integer entry becomes -1, which fails every range check and sends an unknown
  // type to the default case.
  const int64_t piece = piece_entry && piece_entry->is_int() ? piece_entry->as_int64() : -1;
  const bool receiving = torrent_->HasFlag(TorrentFile::kNeedsMetadata);
  const uint64_t size = torrent_->metadata_size();
  // Without a known size only piece 0 can have been asked for.
  auto piece_count = [&]() -> int64_t {
    const uint64_t s = torrent_->metadata_size();
    // A size of 40000 gives 3 pieces; an unknown size gives 1.
    return s ? static_cast<int64_t>((s + kMetadataPiece - 1) / kMetadataPiece) : 1;
  };
  switch (type) {
    case kMetadataRequest: {
      // With a size of 0 the count is 0, so every request is rejected.
      const int64_t count = static_cast<int64_t>((size + kMetadataPiece - 1) / kMetadataPiece);
      if (receiving || !torrent_->HasFlag(TorrentFile::kHasMetadata) || piece < 0 || piece >= count) {
        send_metadata_message(kMetadataReject, static_cast<uint64_t>(piece), nullptr, 0);
        return true;
      }
      const uint64_t at = static_cast<uint64_t>(piece) * kMetadataPiece;
      // For a size of 40000, piece 2 starts at 32768 and is 7232 bytes long.
      const uint64_t n = std::min<uint64_t>(kMetadataPiece, size - at);
      const Vector<uint8_t>& metadata = torrent_->metadata();
      // The info dictionary sits at info_offset within the stored metadata; a piece reaching past
      // the stored bytes is rejected.
      const uint64_t from = torrent_->info_offset() + at;
      if (from + n > static_cast<uint64_t>(metadata.size())) {
        send_metadata_message(kMetadataReject, static_cast<uint64_t>(piece), nullptr, 0);
        return true;
      }
      send_metadata_message(kMetadataData, static_cast<uint64_t>(piece), metadata.begin() + from,
                            static_cast<size_t>(n));
      // Serving metadata counts as activity both ways.
      last_receive_ = last_send_ = seconds_clock();
      last_metadata_request_ = 0;
      return true;
    }
    case kMetadataReject: {
      // A reject of an impossible piece ends the connection; one for a piece not asked of this
      // remote is ignored.
      if (piece < 0 || piece >= piece_count()) return false;
      auto it = std::find(metadata_requests_.begin(), metadata_requests_.end(), static_cast<uint64_t>(piece));
      if (it == metadata_requests_.end()) return true;
      metadata_requests_.erase(it);
      // The remote's size is no longer relied on, so asking falls back to one piece per retry
      // interval.
      metadata_ok_ = false;
      if (torrent_->IsMetadataRequested(static_cast<uint64_t>(piece)))
        torrent_->RemoveMetadataRequest(static_cast<uint64_t>(piece));
      return true;
    }
    case kMetadataData: {
      const int64_t total = dict.get_int64("total_size", -1);
      // A total_size of 0, or one the transfer refuses, drops every request but keeps the
      // connection; a missing total_size passes.
      if (total == 0 || (total > 0 && receiving && !torrent_->SetMetadataSize(static_cast<uint64_t>(total)))) {
        metadata_ok_ = false;
        cancel_metadata_requests();
        return true;
      }
      if (piece < 0 || piece >= piece_count()) return false;
      auto it = std::find(metadata_requests_.begin(), metadata_requests_.end(), static_cast<uint64_t>(piece));
      // A piece never asked of this remote cancels all outstanding requests.
      if (it == metadata_requests_.end()) {
        metadata_ok_ = false;
        cancel_metadata_requests();
        return true;
      }
      metadata_requests_.erase(it);
      // The timeout clock restarts for the requests still standing.
      last_metadata_request_ = metadata_requests_.empty() ? 0 : seconds_clock();
      metadata_ok_ = true;
      // The bytes are handed on only while the transfer still needs metadata; otherwise they are
      // dropped.
      if (receiving) torrent_->ReceiveMetadataPiece(static_cast<uint64_t>(piece), data, data_length);
      return true;
    }
    default: Log("metadata message of unknown type %Ld ignored", type); return true;
  }
}

void PeerWireConnection::metadata_timeout() {
  if (metadata_requests_.empty()) return;
  const int64_t now = seconds_clock();
  if (now < last_metadata_request_) {
    last_metadata_request_ = now;
    return;
  }
  // A request made at 100 is dropped from 221 on, one per call.
  if (now - last_metadata_request_ <= kMetadataTimeoutSeconds) return;
  const uint64_t piece = metadata_requests_.front();
  metadata_requests_.erase(metadata_requests_.begin());
  if (torrent_->IsMetadataRequested(piece)) torrent_->RemoveMetadataRequest(piece);
  last_metadata_request_ = metadata_requests_.empty() ? 0 : now;
  // A chosen metadata peer left with no requests gives up that role and the transfer picks again.
  if (metadata_requests_.empty() && metadata_source) {
    metadata_source = false;
    torrent_->PickMetadataPeer(false);
  }
}

void PeerWireConnection::OnMetadataKnown() {
  NetworkLock lock;
  if (!torrent_ || closing_) return;
  if (torrent_->HasFlag(TorrentFile::kNeedsMetadata) || !torrent_->HasFlag(TorrentFile::kHasMetadata)) {
    // In debug builds, a transfer that still needs metadata here is an error; either way nothing
    // more happens.
    qv_assert(!torrent_->HasFlag(TorrentFile::kNeedsMetadata));
    return;
  }
  // The transfer dropped its metadata requests with the metadata.
  metadata_requests_.clear();
  const uint64_t count = torrent_->piece_count();
  const int64_t old_bytes = piece_bits.size();
  // The remote's piece bits are resized to the real piece count; added bytes are all ones for a
  // remote that has everything.
  const int64_t new_bytes = static_cast<int64_t>(bitfield_bytes(count));
  if (new_bytes < old_bytes) {
    piece_bits.erase_range(new_bytes, old_bytes - new_bytes);
  } else if (new_bytes > old_bytes) {
    memset(piece_bits.append_uninit(new_bytes - old_bytes), has_all_ ? 0xFF : 0,
           static_cast<size_t>(new_bytes - old_bytes));
  }
  if (has_all_ && new_bytes) memset(piece_bits.begin(), 0xFF, static_cast<size_t>(new_bytes));
  have_bits_count_ = count;
  // The spare bits past the last piece are cleared: 10 pieces take 2 bytes, and the low 6 bits of
  // the second are zeroed.
  if (count) clear_spare_bits(piece_bits.begin(), count);
  after_bits_changed();
}
