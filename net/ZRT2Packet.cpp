// The zRT2 wire format (see ZRT2Packet.h).
#include "net/ZRT2Packet.h"

#include "foundation/ByteUtil.h"

// The high nibble is the type and the low nibble the version. Capping the first byte at 0x4F keeps
// the type within 0 to 4; for example, 0x43 is a version-3 SYN, while 0x53 is rejected.
bool zrt2_is_packet(const uint8_t* bytes, size_t length) {
  return bytes && length >= kZrt2HeaderSize && bytes[0] <= 0x4F && (bytes[0] & 0x0F) == kZrt2Version;
}

bool zrt2_read_header(const uint8_t* bytes, size_t length, Zrt2Header* out) {
  if (!zrt2_is_packet(bytes, length)) return false;
  out->type = bytes[0] >> 4;
  out->flags = bytes[1];
  out->connid = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  out->seq_nr = load_be32(bytes + 4);
  out->ack_nr = load_be32(bytes + 8);
  return true;
}

void zrt2_write_header(uint8_t* out, const Zrt2Header& h) {
  out[0] = static_cast<uint8_t>(h.type << 4 | kZrt2Version);
  out[1] = h.flags;
  out[2] = static_cast<uint8_t>(h.connid >> 8);
  out[3] = static_cast<uint8_t>(h.connid);
  store_be32(out + 4, h.seq_nr);
  store_be32(out + 8, h.ack_nr);
}

// The acknowledged count sits at byte 12 and the entry count at bytes 16 and 17, with 2-byte
// entries after byte 18. A count of 5 needs 28 bytes, and the offsets point into the caller's
// buffer.
bool zrt2_read_report(const uint8_t* bytes, size_t length, Zrt2Report* out, size_t* needed) {
  *needed = kZrt2ReportHeaderSize;
  if (length < kZrt2ReportHeaderSize) return false;
  out->processed = load_be32(bytes + 12);
  out->count = static_cast<uint16_t>(bytes[16] << 8 | bytes[17]);
  *needed = kZrt2ReportHeaderSize + 2u * out->count;
  if (length < *needed) return false;
  out->offsets = bytes + kZrt2ReportHeaderSize;
  return true;
}
