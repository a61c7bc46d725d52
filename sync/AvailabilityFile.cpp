// The availability file (see AvailabilityFile.h).
#include "sync/AvailabilityFile.h"

#include <cstdlib>
#include <cstring>

#include "foundation/ByteUtil.h"
#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"

namespace {

constexpr char kMagic[4] = {'a', 'v', '1', '\0'};
// The 20-byte SHA-1 fills offsets 4 to 23; the count starts at 24, so the hash covers the count,
// the records and the block but not the magic.
constexpr size_t kHashOffset = 4;
constexpr size_t kCountOffset = 24;
// No folder has more peers than this; a larger count is damage.
constexpr size_t kMaxFileSize = size_t{1} << 30;

}  // namespace

// A share id shorter than 20 bytes is padded with zero bytes and a longer one is cut to 20; an
// 8-byte id gives its 16 hex digits followed by 24 zeros.
qstring AvailabilityFileName(const Vector<uint8_t>& share_id) {
  uint8_t id[20] = {};
  if (share_id.size() > 0)
    memcpy(id, share_id.begin(), static_cast<size_t>(share_id.size() < 20 ? share_id.size() : 20));
  return string_fmt("%H.availability", id);
}

// The hash field is appended as 20 zero bytes and overwritten once everything from offset 24 is
// hashed. Two peers and a 10-byte block give 28 + 48 + 10 = 86 bytes.
std::string BuildAvailabilityFile(const std::vector<AvailabilityFilePeer>& peers, const uint8_t* block,
                                  size_t block_length) {
  std::string out;
  out.reserve(kAvailabilityHeaderSize + kAvailabilityPeerRecordSize * peers.size() + block_length);
  out.append(kMagic, sizeof kMagic);
  out.append(20, '\0');
  uint8_t word[4];
  store_le32(word, static_cast<uint32_t>(peers.size()));
  out.append(reinterpret_cast<const char*>(word), 4);
  for (const AvailabilityFilePeer& p : peers) {
    out.append(reinterpret_cast<const char*>(p.id.data()), PeerID::kSize);
    store_le32(word, p.index);
    out.append(reinterpret_cast<const char*>(word), 4);
  }
  if (block_length) out.append(reinterpret_cast<const char*>(block), block_length);
  SHA1Hasher h;
  h.update(out.data() + kCountOffset, out.size() - kCountOffset);
  memcpy(out.data() + kHashOffset, h.finish(), 20);
  return out;
}

AvailabilityFileError ParseAvailabilityFile(const uint8_t* data, size_t length, AvailabilityFileContent* out) {
  *out = AvailabilityFileContent();
  // Returns before touching the hash when fewer than 28 bytes arrive, so `length - kCountOffset`
  // below is at least 4 and cannot wrap; `out` was reset first, so any error leaves it empty.
  if (!data || length < kAvailabilityHeaderSize) return AvailabilityFileError::kTooShort;
  if (memcmp(data, kMagic, sizeof kMagic) != 0) return AvailabilityFileError::kWrongMagic;
  SHA1Hasher h;
  h.update(data + kCountOffset, length - kCountOffset);
  if (memcmp(h.finish(), data + kHashOffset, 20) != 0) return AvailabilityFileError::kWrongHash;
  // A matching hash proves nothing about the count: the records must fit.
  uint64_t count = load_le32(data + kCountOffset);
  // The count is widened to 64 bits, so count times 24 cannot overflow. With count 3 and an
  // 86-byte file, 72 bytes of records exceed the 58 after the header, giving kPeersBeyondEnd.
  uint64_t records = count * kAvailabilityPeerRecordSize;
  if (records > length - kAvailabilityHeaderSize) return AvailabilityFileError::kPeersBeyondEnd;
  const uint8_t* p = data + kAvailabilityHeaderSize;
  for (uint64_t i = 0; i < count; i++, p += kAvailabilityPeerRecordSize)
    out->peers[PeerID(p)] = load_le32(p + PeerID::kSize);
  // The block points into `data`, so it is valid only while the caller keeps those bytes.
  out->block = p;
  out->block_length = length - kAvailabilityHeaderSize - static_cast<size_t>(records);
  return AvailabilityFileError::kNone;
}

qstring AvailabilityFileErrorText(AvailabilityFileError error, const char* path) {
  switch (error) {
    case AvailabilityFileError::kNone: return qstring();
    case AvailabilityFileError::kUnreadable: return string_fmt("failed to read '%s'", path);
    case AvailabilityFileError::kTooShort:
    case AvailabilityFileError::kPeersBeyondEnd:
      return string_fmt("failed to load availability info from '%s': file is too short", path);
    case AvailabilityFileError::kWrongMagic:
      return string_fmt("failed to load availability info from '%s': wrong magic", path);
    case AvailabilityFileError::kWrongHash:
      return string_fmt("failed to load availability info from '%s': wrong hash", path);
  }
  // Reached only for a value outside the listed enumerators.
  return qstring();
}

bool SaveAvailabilityFile(const char* path, const std::string& bytes) {
  return save_regular_file(path, bytes.data(), bytes.size());
}

AvailabilityFileError LoadAvailabilityFile(const char* path, std::string* bytes, AvailabilityFileContent* out) {
  *out = AvailabilityFileContent();
  size_t length = 0;
  char* data = load_regular_file(path, &length, kMaxFileSize);
  if (!data) return AvailabilityFileError::kUnreadable;
  // The copy in `bytes` is what gets parsed, so the content's block stays valid while the caller
  // leaves that string untouched; the loaded buffer is freed here.
  bytes->assign(data, length);
  free(data);
  return ParseAvailabilityFile(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), out);
}
