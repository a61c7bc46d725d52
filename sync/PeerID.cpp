// Drawing, reading and printing device ids (see PeerID.h).
#include "sync/PeerID.h"

#include "foundation/FoundationSettings.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"

void PeerID::Generate() {
  // A short read is reported, but the partly drawn id is still kept and marked current.
  if (random_bytes(bytes_, kSize) < kSize) assert_failed(__FILE__, __LINE__);
  MarkCurrent();
}

void PeerID::FromString(const char* text) {
  memset(bytes_, 0, kSize);
  if (!text) return;
  // Hex is tried only for exactly 40 characters. A failed hex decode may have written some bytes,
  // so the id is cleared again before Base32.
  if (strlen(text) == 2 * kSize && hex_to_bytes(bytes_, text, 2 * kSize, true)) return;
  memset(bytes_, 0, kSize);
  Vector<uint8_t> decoded = base32_decode(text);
  // Decoded bytes beyond 20 are dropped. With fewer, e.g. 10, bytes 10 to 19 stay zero.
  int64_t n = decoded.size() < int64_t{kSize} ? decoded.size() : int64_t{kSize};
  if (n > 0) memcpy(bytes_, decoded.begin(), static_cast<size_t>(n));
}

qstring PeerID::ToHex() const { return hex_encode(bytes_, kSize); }

qstring PeerID::ToBase32() const { return base32_encode(bytes_, kSize); }

PeerID PeerID::Own() {
  PeerID id;
  foundation_settings::peer_id(id.bytes_);
  return id;
}
