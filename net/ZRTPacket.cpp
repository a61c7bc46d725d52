// The zRT version 1 wire format (see ZRTPacket.h).
#include "net/ZRTPacket.h"

void zrt_put16(uint8_t* p, uint16_t v) {
  // Big-endian: 0x1234 becomes the bytes 0x12, 0x34.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void zrt_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t zrt_get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t zrt_get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool zrt_read_header(const uint8_t* b, size_t length, ZrtHeader* h) {
  if (!b || length < kZrtHeaderSize) return false;
  // The first byte holds the type in its high nibble and the version in its low one: 0x41 is a SYN
  // of version 1, and anything above 0x4F has a type beyond SYN.
  if (b[0] > 0x4F || (b[0] & 0x0F) != kZrtVersion || b[1] > 2) return false;
  h->type = static_cast<uint8_t>(b[0] >> 4);
  h->ext = b[1];
  h->connid = zrt_get16(b + 2);
  h->timestamp = zrt_get32(b + kZrtOffTimestamp);
  h->timestamp_diff = zrt_get32(b + kZrtOffTimestampDiff);
  h->window = zrt_get32(b + kZrtOffWindow);
  h->seq_nr = zrt_get16(b + kZrtOffSeq);
  h->ack_nr = zrt_get16(b + kZrtOffAck);
  return true;
}

bool zrt_parse_packet(const uint8_t* b, size_t length, ZrtPacket* out) {
  *out = ZrtPacket();
  if (!zrt_read_header(b, length, &out->h)) return false;
  size_t pos = kZrtHeaderSize;
  uint8_t ext = out->h.ext;
  while (ext != 0) {
    // Each extension: the type of the next one, the length of this body,
    // the body; a chain that runs past the datagram drops it unread.
    if (length - pos < 2) return false;
    uint8_t next = b[pos];
    size_t len = b[pos + 1];
    // pos never passes length, so the unsigned length - pos checks cannot wrap.
    pos += 2;
    if (length - pos < len) return false;
    // Only the first extension's type is checked by the header; later types other than 1 and 2 are
    // skipped by their length, and a second selective-ack body replaces the first.
    if (ext == 1) {
      out->selack = b + pos;
      out->selack_len = len;
    } else if (ext == 2 && len != 8) {
      return false;
    }
    pos += len;
    ext = next;
  }
  out->payload = b + pos;
  out->payload_len = length - pos;
  return true;
}

void zrt_write_header(uint8_t* b, const ZrtHeader& h) {
  // Only the 20 header bytes are written; an ext value set here names bodies this function does
  // not write.
  b[0] = static_cast<uint8_t>((h.type << 4) | kZrtVersion);
  b[1] = h.ext;
  zrt_put16(b + 2, h.connid);
  zrt_put32(b + kZrtOffTimestamp, h.timestamp);
  zrt_put32(b + kZrtOffTimestampDiff, h.timestamp_diff);
  zrt_put32(b + kZrtOffWindow, h.window);
  zrt_put16(b + kZrtOffSeq, h.seq_nr);
  zrt_put16(b + kZrtOffAck, h.ack_nr);
}
