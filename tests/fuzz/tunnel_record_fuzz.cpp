// A tunnel's byte stream comes from the other device. The record reader,
// fed any bytes in pieces of any size, must read exactly the records a
// reading of the whole stream at once finds, stop at the same bad header,
// and never hand out a payload outside 0..1491 bytes or past its input.
// fuzz-max-len: 16384
// fuzz-runs: 200000
//
// The first input byte is the piece size less one; the rest is the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sync/TunnelRecord.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

struct Record {
  uint8_t type;
  uint32_t channel;
  std::vector<uint8_t> payload;
  bool operator==(const Record& o) const { return type == o.type && channel == o.channel && payload == o.payload; }
};

// The reference: the records of the whole stream, read straight from the
// header fields; `bad` when a header ends the stream.
std::vector<Record> reference(const uint8_t* p, size_t n, bool* bad) {
  std::vector<Record> out;
  *bad = false;
  size_t at = 0;
  while (n - at >= 8) {
    size_t total = static_cast<size_t>(p[at]) << 8 | p[at + 1];
    if (total < 8 || total > 1499 || p[at + 2] != 1) {
      *bad = true;
      break;
    }
    if (n - at < total) break;
    uint32_t channel = uint32_t{p[at + 4]} << 24 | uint32_t{p[at + 5]} << 16 | uint32_t{p[at + 6]} << 8 | p[at + 7];
    out.push_back({p[at + 3], channel, std::vector<uint8_t>(p + at + 8, p + at + total)});
    at += total;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  const uint8_t* stream = data + 1;
  size_t n = size - 1;
  bool bad_expected = false;
  std::vector<Record> expected = reference(stream, n, &bad_expected);

  static TunnelRecordReader reader;
  reader = TunnelRecordReader();
  std::vector<Record> got;
  bool bad = false;
  for (size_t at = 0; at < n && !bad;) {
    size_t len = piece < n - at ? piece : n - at;
    const uint8_t* chunk = stream + at;
    size_t off = 0;
    while (off < len) {
      size_t used = 0;
      TunnelRecordReader::Result r = reader.Take(chunk + off, len - off, &used);
      CHECK(used <= len - off);
      off += used;
      if (r == TunnelRecordReader::kBad) {
        bad = true;
        break;
      }
      if (r == TunnelRecordReader::kNeedMore) {
        CHECK(off == len);
        break;
      }
      CHECK(reader.payload_size() <= tunnel_record::kMaxTotal - tunnel_record::kHeaderSize);
      CHECK(used > 0);
      got.push_back({reader.type(), reader.channel(),
                     std::vector<uint8_t>(reader.payload(), reader.payload() + reader.payload_size())});
    }
    at += len;
  }
  CHECK(bad == bad_expected);
  CHECK(got == expected);
  return 0;
}
