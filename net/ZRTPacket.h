// The zRT version 1 wire format: a 20-byte big-endian header followed by a
// chain of extensions and the payload. Reading checks the header and walks
// the extension chain before anything else looks at a datagram.
#pragma once

#include <cstddef>
#include <cstdint>

enum ZrtPacketType : uint8_t {
  kZrtPktData = 0,
  kZrtPktFin = 1,
  kZrtPktState = 2,
  kZrtPktReset = 3,
  kZrtPktSyn = 4,
};

constexpr size_t kZrtHeaderSize = 20;
constexpr uint8_t kZrtVersion = 1;

struct ZrtHeader {
  uint8_t type = 0;
  uint8_t ext = 0;
  uint16_t connid = 0;
  uint32_t timestamp = 0;
  uint32_t timestamp_diff = 0;
  uint32_t window = 0;
  uint16_t seq_nr = 0;
  uint16_t ack_nr = 0;
};

// A datagram taken apart.
struct ZrtPacket {
  ZrtHeader h;
  const uint8_t* selack = nullptr;  // selective acknowledgement bitmask
  size_t selack_len = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
};

// Reads the header: false for a datagram shorter than a header, a first
// byte above 0x4F, a version other than 1 or a first extension above 2.
bool zrt_read_header(const uint8_t* bytes, size_t length, ZrtHeader* out);
// The header, then the extension chain: false as well for a chain that runs
// past the datagram or an extension-bits extension not 8 bytes long.
bool zrt_parse_packet(const uint8_t* bytes, size_t length, ZrtPacket* out);
// Writes the header into 20 bytes.
void zrt_write_header(uint8_t* out, const ZrtHeader& h);

// Fields patched into a packet already built.
void zrt_put16(uint8_t* p, uint16_t v);
void zrt_put32(uint8_t* p, uint32_t v);
uint16_t zrt_get16(const uint8_t* p);
uint32_t zrt_get32(const uint8_t* p);
constexpr size_t kZrtOffTimestamp = 4;
constexpr size_t kZrtOffTimestampDiff = 8;
constexpr size_t kZrtOffWindow = 12;
constexpr size_t kZrtOffSeq = 16;
constexpr size_t kZrtOffAck = 18;

// Sequence numbers compare with wrap-around: a is before b when b - a,
// modulo 65,536, is smaller than a - b.
inline bool zrt_seq_before(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(b - a) < static_cast<uint16_t>(a - b);
}
// The same on 32 bits (timestamps and delay bases).
inline bool zrt_u32_before(uint32_t a, uint32_t b) { return (b - a) < (a - b); }
