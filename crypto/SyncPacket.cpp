// Building, recognising and parsing magic-prefixed packets (see SyncPacket.h).
#include "crypto/SyncPacket.h"

#include <cstring>

#include "foundation/bencoding.h"

namespace {

const uint8_t kMagic[kPacketMagicLength] = {'Q', 'S', 'Y', 'N', 'C', 0};

}  // namespace

const uint8_t* GetPacketMagic() { return kMagic; }

int CheckPacketMagic(const void* bytes, size_t length) {
  if (length < kPacketMagicLength) return 2;
  // Six matching bytes give 1 even when nothing follows them; shorter input gives 2, so the caller
  // can wait for more bytes instead of ruling the magic out.
  return memcmp(bytes, kMagic, kPacketMagicLength - 1) == 0 ? 1 : 0;
}

Vector<uint8_t> BuildPacket(const BencEntity& dict) {
  CharBuffer body;
  dict.serialize_to(body);
  Vector<uint8_t> out;
  // The final size is known up front: the magic plus the serialized dictionary, so both appends
  // fit without regrowing.
  out.reserve(kPacketMagicLength + static_cast<uint64_t>(body.size()));
  out.append(kMagic, kPacketMagicLength);
  out.append(reinterpret_cast<const uint8_t*>(body.begin()), body.size());
  return out;
}

bool ParsePacket(const void* bytes, size_t length, BencEntity* out) {
  // Cleared first, so a short or failed input leaves `out` empty rather than holding an earlier
  // dictionary.
  out->free();
  if (length < kPacketMagicLength) return false;
  const char* begin = static_cast<const char*>(bytes) + kPacketMagicLength;
  const char* end = static_cast<const char*>(bytes) + length;
  if (!out->parse(begin, end)) return false;
  return out->is_dict();
}

bool IsTrackerMessage(const void* bytes, size_t length) {
  BencEntity dict;
  if (!ParsePacket(bytes, length, &dict)) return false;
  size_t n = 0;
  const char* m = dict.get_bytes("m", &n);
  if (!m) return false;
  // Lengths are compared before the bytes, so values such as "peer" or "get_peers2" do not match.
  return (n == 5 && memcmp(m, "peers", 5) == 0) || (n == 9 && memcmp(m, "get_peers", 9) == 0);
}
