// The zRT2 wire format: a 12-byte big-endian header (type and version,
// flags, connection id, 32-bit sequence and acknowledgement numbers), then
// a body: the payload of DATA and FIN, the last probe RTT of a probe
// request, or the list of missing packets of an extended acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>

enum Zrt2PacketType : uint8_t {
  kZrt2Data = 0,
  kZrt2Fin = 1,
  kZrt2State = 2,
  kZrt2Reset = 3,
  kZrt2Syn = 4,
};

// Flags of a STATE packet.
enum Zrt2Flags : uint8_t {
  kZrt2ProbeRequest = 1,
  kZrt2ProbeResponse = 2,
  kZrt2ExtendedAck = 4,
};

constexpr size_t kZrt2HeaderSize = 12;
constexpr uint8_t kZrt2Version = 3;
constexpr size_t kZrt2ProbeRequestSize = 16;
constexpr size_t kZrt2ReportHeaderSize = 18;
constexpr uint32_t kZrt2MaxReported = 3000;  // missing packets one report lists

struct Zrt2Header {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t connid = 0;
  uint32_t seq_nr = 0;
  uint32_t ack_nr = 0;
};

// An extended acknowledgement's body, read in place.
struct Zrt2Report {
  uint32_t processed = 0;
  uint16_t count = 0;
  const uint8_t* offsets = nullptr;  // count big-endian 16-bit offsets
  uint16_t offset(size_t i) const { return static_cast<uint16_t>(offsets[2 * i] << 8 | offsets[2 * i + 1]); }
};

// Whether the datagram is zRT2: 12 bytes or more, first byte at most 0x4F,
// version nibble 3.
bool zrt2_is_packet(const uint8_t* bytes, size_t length);
// The header of a zRT2 datagram; false when it is not one.
bool zrt2_read_header(const uint8_t* bytes, size_t length, Zrt2Header* out);
void zrt2_write_header(uint8_t* out, const Zrt2Header& h);
// The report of an extended acknowledgement of `length` bytes; false (with
// the length it would need in *needed, 18 when even the fixed part is cut)
// when the datagram does not hold the entries its count claims.
bool zrt2_read_report(const uint8_t* bytes, size_t length, Zrt2Report* out, size_t* needed);

// Sequence numbers compare with wrap-around on 32 bits.
inline bool zrt2_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool zrt2_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
