// The transfer's side of the metadata (see TorrentFile.h): the buffer that
// collects the 16 KiB pieces peers send, the list of requests, the choice of
// the peer that is asked, and the parse and check of the "info" dictionary
// against the entry's file hash and size. Everything a peer sends is checked
// before it is stored: a piece must fit the announced size exactly, and the
// buffer grows only with what actually arrived.
#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/aes.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "runtime/SettingsRecords.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"

namespace {

constexpr char kInfoHead[] = "d4:info";
constexpr size_t kInfoHeadLength = 7;

}  // namespace

uint64_t TorrentFile::MetadataPieceCount() const {
  return (metadata_size_ + kMetadataPieceSize - 1) / kMetadataPieceSize;
}

TorrentFile::MetadataRequest* TorrentFile::FindMetadataRequest(uint64_t index) {
  auto it = std::lower_bound(metadata_requests_.begin(), metadata_requests_.end(), index,
                             [](const MetadataRequest& r, uint64_t i) { return r.index < i; });
  if (it == metadata_requests_.end() || it->index != index) return nullptr;
  return &*it;
}

bool TorrentFile::SetMetadataSize(uint64_t size) {
  if (metadata_size_ == 0) {
    qv_assert(HasFlag(kNeedsMetadata));
    const int32_t mib = g_settings.max_torrent_metadata_size;
    const uint64_t limit = mib > 0 ? static_cast<uint64_t>(mib) * 1048576 : 0;
    if (size > limit) {
      LogDebug("Got metadata with too large size %Lu", size);
      return false;
    }
    // 0 would mean "not known yet".
    if (size == 0) return false;
    metadata_size_ = size;
    LogDebug("got metadata size %Lu, pieces %u", size, static_cast<uint32_t>(MetadataPieceCount()));
    return true;
  }
  if (size != metadata_size_) {
    LogDebug("got metadata size %Lu when I already thought it was %Lu", size, metadata_size_);
    return false;
  }
  return true;
}

int TorrentFile::GetMetadataRequests(uint64_t* out, int capacity) {
  int n = 0;
  if (metadata_size_ != 0) {
    const uint64_t pieces = MetadataPieceCount();
    while (n < capacity) {
      // The lowest index not in the (sorted) list.
      uint64_t index = 0;
      auto at = metadata_requests_.begin();
      for (; at != metadata_requests_.end() && at->index == index; ++at) index++;
      if (index >= pieces) break;
      metadata_requests_.insert(at, MetadataRequest{index, 0});
      out[n++] = index;
    }
  } else if (metadata_requests_.empty() && capacity > 0) {
    metadata_requests_.push_back(MetadataRequest{0, 0});
    out[n++] = 0;
  }
  metadata_requests_.shrink_to_fit();
  return n;
}

void TorrentFile::RemoveMetadataRequest(uint64_t index) {
  auto it = std::lower_bound(metadata_requests_.begin(), metadata_requests_.end(), index,
                             [](const MetadataRequest& r, uint64_t i) { return r.index < i; });
  if (it == metadata_requests_.end() || it->index != index) {
    qv_assert(!"metadata request not listed");
    return;
  }
  if (it->received && metadata_received_ > 0) metadata_received_--;
  metadata_requests_.erase(it);
}

void TorrentFile::ReceiveMetadataPiece(uint64_t index, const uint8_t* data, size_t length) {
  if (HasFlag(kHasMetadata)) return;
  MetadataRequest* request = FindMetadataRequest(index);
  if (!request) {
    LogDebug("metadata piece %Lu was not asked for", index);
    return;
  }
  if (request->received) return;
  const uint64_t pieces = MetadataPieceCount();
  uint64_t expected = 0;
  if (metadata_size_ != 0 && index < pieces)
    expected = std::min(kMetadataPieceSize, metadata_size_ - index * kMetadataPieceSize);
  // A piece is taken only when it fills exactly its place in the announced
  // size; anything else is asked for again.
  if (!data || expected == 0 || length != expected) {
    LogDebug("metadata piece %Lu of %Lu bytes does not fit metadata of %Lu bytes", index, static_cast<uint64_t>(length),
             metadata_size_);
    RemoveMetadataRequest(index);
    return;
  }
  request->received = 1;
  metadata_received_++;
  uint64_t end = kInfoHeadLength + index * kMetadataPieceSize + length;
  if (index + 1 == pieces) end = metadata_size_ + kInfoHeadLength + 1;
  if (static_cast<uint64_t>(metadata_.size()) < end) {
    const int64_t grow = static_cast<int64_t>(end) - metadata_.size();
    memset(metadata_.append_uninit(grow), 0, static_cast<size_t>(grow));
  }
  memcpy(metadata_.begin() + kInfoHeadLength + index * kMetadataPieceSize, data, length);
  if (index == 0) memcpy(metadata_.begin(), kInfoHead, kInfoHeadLength);
  if (index + 1 == pieces) metadata_[static_cast<int64_t>(metadata_size_ + kInfoHeadLength)] = 'e';
}

void TorrentFile::PickMetadataPeer(bool reset) {
  if (reset) {
    qv_assert(HasFlag(kNeedsMetadata));
    metadata_received_ = 0;
    metadata_size_ = 0;
    info_offset_ = 0;
    metadata_.free();
  }
  for (PeerConnection* c : peers_) c->metadata_source = false;
  SetFlag(kMetadataPeerChosen, true);
  std::vector<PeerConnection*> candidates;
  for (PeerConnection* c : peers_)
    if (c->handshake_completed && c->supports_metadata && !c->metadata_picked_before) candidates.push_back(c);
  if (candidates.empty()) {
    // Every candidate was asked once: all of them may be asked again.
    for (PeerConnection* c : peers_) {
      if (!c->handshake_completed || !c->supports_metadata) continue;
      c->metadata_picked_before = false;
      candidates.push_back(c);
    }
  }
  if (candidates.empty()) return;
  PeerConnection* chosen = candidates[random_u32() % candidates.size()];
  chosen->metadata_source = true;
  chosen->metadata_picked_before = true;
}

bool TorrentFile::LoadMetadata() {
  if (!ParseMetadata(metadata_)) return false;
  metadata_received_ = MetadataPieceCount();
  SetFlag(kNeedsMetadata, false);
  SetState(kLoaded);
  return true;
}

bool TorrentFile::LoadStoredMetadata(const uint8_t* bytes, size_t length) {
  metadata_.clear();
  if (bytes && length) metadata_.append(bytes, static_cast<int64_t>(length));
  return LoadMetadata();
}

bool TorrentFile::ParseMetadata(const Vector<uint8_t>& buffer) {
  auto fail = [this](const char* why) {
    LogDebug("metadata refused: %s", why);
    return false;
  };
  const char* begin = reinterpret_cast<const char*>(buffer.begin());
  const size_t size = static_cast<size_t>(buffer.size());
  // The outer dictionary starts with its "info" key, so the first "info"
  // the parser meets is that key and not a text inside another value.
  if (size < kInfoHeadLength + 1 || memcmp(begin, kInfoHead, kInfoHeadLength) != 0)
    return fail("not a dictionary with \"info\"");
  BencEntity outer;
  const char* info_begin = nullptr;
  const char* info_end = nullptr;
  if (!outer.parse_element(begin, begin + size, "info", &info_begin, &info_end) ||
      info_begin != begin + kInfoHeadLength || !info_end)
    return fail("does not parse");
  BencEntity* info = outer.get_dict("info");
  if (!info) return fail("\"info\" is not a dictionary");
  info_offset_ = static_cast<uint64_t>(info_begin - begin);
  metadata_size_ = static_cast<uint64_t>(info_end - info_begin);
  if (HasFlag(kRemoved)) return false;

  const int64_t piece_length = info->get_int64("piece length", -1);
  if (piece_length < static_cast<int64_t>(kMinPieceLength) || piece_length > static_cast<int64_t>(kMaxPieceLength))
    return fail("piece length out of range");
  piece_length_ = static_cast<uint64_t>(piece_length);

  const int64_t length = info->get_int64("length", -1);
  if (length < 0) return fail("no length");
  // Under older keys the metadata hash covers the piece hashes alone, so a
  // peer could choose "length" (and the piece length with it) and have
  // blocks written up to it before any piece fails its hash. The entry's
  // size is the file's, whatever the key.
  if (static_cast<uint64_t>(length) != entry_->GetSize()) return fail("length differs from the entry's size");
  storage_->Init(entry_->GetStoragePaths(), static_cast<uint64_t>(length));
  if (storage_->length() >= kMaxLength) return fail("file too long");

  const uint64_t count = (storage_->length() + piece_length_ - 1) / piece_length_;
  if (count < 1 || count >= kMaxPieceCount) return fail("piece count out of range");
  piece_count_ = count;
  storage_->SetPieceInfo(static_cast<uint32_t>(count), static_cast<uint32_t>(piece_length_));

  const bool managed = !folder_key_ || folder_key_->GetKind() != FolderKey::kUnmanaged;
  const bool encrypted = !managed && folder_key_->CanEncrypt();
  const size_t hashes_length = static_cast<size_t>(count) * 20;
  if (encrypted) {
    size_t n = 0;
    const char* epieces = info->get_bytes("epieces", &n);
    if (!epieces || n <= 16) return fail("no \"epieces\"");
    std::shared_ptr<SyncSecret> secret = folder_key_->GetSecret();
    Vector<uint8_t> key = secret ? secret->GetContentKey() : Vector<uint8_t>();
    if (key.size() < 16) return fail("no content key");
    Vector<uint8_t> iv;
    iv.append(reinterpret_cast<const uint8_t*>(epieces), 16);
    Vector<uint8_t> plain;
    plain.append(reinterpret_cast<const uint8_t*>(epieces) + 16, static_cast<int64_t>(n - 16));
    if (!AesCbcDecrypt(plain, key.begin(), iv) || !AesUnpad(plain)) return fail("\"epieces\" does not decrypt");
    // Fewer hashes than pieces would be read past the decrypted text.
    if (static_cast<size_t>(plain.size()) < hashes_length) return fail("\"epieces\" too short");
    piece_hashes_.assign(plain.begin(), plain.begin() + hashes_length);
  } else {
    const uint8_t* pieces = info->get_bytes_of_size("pieces", hashes_length);
    if (!pieces) return fail("\"pieces\" does not fit the piece count");
    piece_hashes_.assign(pieces, pieces + hashes_length);
  }

  // Third-generation keys hash the whole buffer; every other key the hashes.
  const bool whole = !managed && folder_key_->IsV3();
  SHA1Hasher hasher;
  if (whole)
    hasher.update(buffer.begin(), size);
  else
    hasher.update(piece_hashes_.data(), hashes_length);
  if (memcmp(hasher.finish(), metadata_hash_, 20) != 0) return fail("hash does not match the entry");

  ResetPieceBitfields();
  return true;
}
