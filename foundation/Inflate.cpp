// DEFLATE decoding with canonical Huffman codes read bit by bit, and gzip
// member parsing (see Inflate.h).
#include "foundation/Inflate.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLitCodes = 286;
constexpr int kMaxDistCodes = 30;
constexpr int kFixedLitCodes = 288;
constexpr int kEof = -1000;  // decode() ran out of input
constexpr size_t kMaxGunzip = 0x500000;

struct Huffman {
  short count[kMaxBits + 1];
  short symbol[kFixedLitCodes];
};

struct Inflater {
  uint8_t* out;
  size_t out_length;
  size_t out_count = 0;
  const uint8_t* in;
  size_t in_length;
  size_t in_count = 0;
  uint32_t bit_buffer = 0;
  int bit_count = 0;
  bool eof = false;

  // `need` bits (0 to 13), least significant first; sets eof and gives 0
  // when the input runs out.
  int bits(int need) {
    uint32_t value = bit_buffer;
    while (bit_count < need) {
      if (in_count == in_length) {
        eof = true;
        return 0;
      }
      value |= static_cast<uint32_t>(in[in_count++]) << bit_count;
      bit_count += 8;
    }
    bit_buffer = value >> need;
    bit_count -= need;
    return static_cast<int>(value & ((1u << need) - 1));
  }

  // Appends one byte; false when the output is full.
  bool put(uint8_t byte) {
    if (out) {
      if (out_count == out_length) return false;
      out[out_count] = byte;
    }
    out_count++;
    return true;
  }
};

// Builds the decoding table from code lengths. 0: complete code; > 0:
// incomplete; < 0: over-subscribed.
int construct(Huffman* h, const short* length, int n) {
  for (int len = 0; len <= kMaxBits; len++) h->count[len] = 0;
  for (int sym = 0; sym < n; sym++) h->count[length[sym]]++;
  if (h->count[0] == n) return 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; len++) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return left;
  }
  short offs[kMaxBits + 1];
  offs[1] = 0;
  for (int len = 1; len < kMaxBits; len++) offs[len + 1] = static_cast<short>(offs[len] + h->count[len]);
  for (int sym = 0; sym < n; sym++)
    if (length[sym] != 0) h->symbol[offs[length[sym]]++] = static_cast<short>(sym);
  return left;
}

// An incomplete literal/length or distance code is accepted only when it is
// a single code of length 1.
bool acceptable(const Huffman& h, int err, int n) {
  if (err < 0) return false;
  if (err == 0) return true;
  return n - h.count[0] == 1 && h.count[1] == 1;
}

// The next symbol: >= 0, kInflateBadSymbol when no code matches, kEof.
int decode(Inflater& s, const Huffman& h) {
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; len++) {
    code |= s.bits(1);
    if (s.eof) return kEof;
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return kInflateBadSymbol;
}

const short kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const short kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const short kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                             193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const short kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

int codes(Inflater& s, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    int sym = decode(s, lit);
    if (sym == kEof) return kInflateInputEnded;
    if (sym < 0) return kInflateBadSymbol;
    if (sym < 256) {
      if (!s.put(static_cast<uint8_t>(sym))) return kInflateOutputFull;
      continue;
    }
    if (sym == 256) return kInflateOk;
    sym -= 257;
    if (sym >= 29) return kInflateBadSymbol;
    int len = kLengthBase[sym] + s.bits(kLengthExtra[sym]);
    int dsym = decode(s, dist);
    if (dsym == kEof || s.eof) return kInflateInputEnded;
    if (dsym < 0 || dsym >= kMaxDistCodes) return kInflateBadSymbol;
    size_t d = static_cast<size_t>(kDistBase[dsym] + s.bits(kDistExtra[dsym]));
    if (s.eof) return kInflateInputEnded;
    if (d > s.out_count) return kInflateDistanceTooFar;
    while (len--) {
      uint8_t byte = s.out ? s.out[s.out_count - d] : 0;
      if (!s.put(byte)) return kInflateOutputFull;
    }
  }
}

int stored(Inflater& s) {
  s.bit_buffer = 0;
  s.bit_count = 0;
  if (s.in_length - s.in_count < 4) {
    s.in_count = s.in_length;
    return kInflateInputEnded;
  }
  unsigned len = s.in[s.in_count] | (s.in[s.in_count + 1] << 8);
  unsigned complement = s.in[s.in_count + 2] | (s.in[s.in_count + 3] << 8);
  s.in_count += 4;
  if (len != (~complement & 0xFFFF)) return kInflateBadStoredLength;
  while (len--) {
    if (s.in_count == s.in_length) return kInflateInputEnded;
    if (!s.put(s.in[s.in_count])) return kInflateOutputFull;
    s.in_count++;
  }
  return kInflateOk;
}

struct FixedTables {
  Huffman lit;
  Huffman dist;
  FixedTables() {
    short lengths[kFixedLitCodes];
    int sym = 0;
    for (; sym < 144; sym++) lengths[sym] = 8;
    for (; sym < 256; sym++) lengths[sym] = 9;
    for (; sym < 280; sym++) lengths[sym] = 7;
    for (; sym < kFixedLitCodes; sym++) lengths[sym] = 8;
    construct(&lit, lengths, kFixedLitCodes);
    for (sym = 0; sym < kMaxDistCodes; sym++) lengths[sym] = 5;
    construct(&dist, lengths, kMaxDistCodes);
  }
};

int fixed(Inflater& s) {
  static const FixedTables tables;  // built once, on first use
  return codes(s, tables.lit, tables.dist);
}

int dynamic(Inflater& s) {
  static const short order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int nlen = s.bits(5) + 257;
  int ndist = s.bits(5) + 1;
  int ncode = s.bits(4) + 4;
  if (s.eof) return kInflateInputEnded;
  if (nlen > kMaxLitCodes || ndist > kMaxDistCodes) return kInflateTooManyCodes;

  short lengths[kMaxLitCodes + kMaxDistCodes];
  int index = 0;
  for (; index < ncode; index++) lengths[order[index]] = static_cast<short>(s.bits(3));
  for (; index < 19; index++) lengths[order[index]] = 0;
  if (s.eof) return kInflateInputEnded;
  Huffman lencode;
  Huffman distcode;
  if (construct(&lencode, lengths, 19) != 0) return kInflateBadCodeLengthCode;

  index = 0;
  while (index < nlen + ndist) {
    int sym = decode(s, lencode);
    if (sym == kEof) return kInflateInputEnded;
    if (sym < 0) return kInflateBadSymbol;
    if (sym < 16) {
      lengths[index++] = static_cast<short>(sym);
      continue;
    }
    short len = 0;
    int repeat;
    if (sym == 16) {
      if (index == 0) return kInflateRepeatWithoutLength;
      len = lengths[index - 1];
      repeat = 3 + s.bits(2);
    } else if (sym == 17) {
      repeat = 3 + s.bits(3);
    } else {
      repeat = 11 + s.bits(7);
    }
    if (s.eof) return kInflateInputEnded;
    if (index + repeat > nlen + ndist) return kInflateRepeatTooLong;
    while (repeat--) lengths[index++] = len;
  }
  if (lengths[256] == 0) return kInflateBadLiteralLengths;  // no end-of-block code
  int err = construct(&lencode, lengths, nlen);
  if (!acceptable(lencode, err, nlen)) return kInflateBadLiteralLengths;
  err = construct(&distcode, lengths + nlen, ndist);
  if (!acceptable(distcode, err, ndist)) return kInflateBadDistanceLengths;
  return codes(s, lencode, distcode);
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int inflate_raw(uint8_t* out, size_t* out_length, const uint8_t* in, size_t* in_length) {
  Inflater s{out, out ? *out_length : 0, 0, in, in ? *in_length : 0};
  int err = kInflateOk;
  int last;
  do {
    last = s.bits(1);
    int type = s.bits(2);
    if (s.eof) {
      err = kInflateInputEnded;
      break;
    }
    if (type == 0)
      err = stored(s);
    else if (type == 1)
      err = fixed(s);
    else if (type == 2)
      err = dynamic(s);
    else
      err = kInflateBadBlockType;
  } while (err == kInflateOk && !last);
  *out_length = s.out_count;
  *in_length = s.in_count;
  return err;
}

const uint8_t* gzip_parse_header(const uint8_t* bytes, size_t length, size_t* deflate_length,
                                 uint32_t* uncompressed_size) {
  if (!bytes || length < 18 || bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != 8) return nullptr;
  uint8_t flags = bytes[3];
  size_t pos = 10;
  if (flags & 4) {
    size_t extra = bytes[pos] | (static_cast<size_t>(bytes[pos + 1]) << 8);
    pos += 2 + extra;
    if (pos >= length) return nullptr;
  }
  for (uint8_t text_flag : {uint8_t(8), uint8_t(16)}) {
    if (!(flags & text_flag)) continue;
    const void* nul = memchr(bytes + pos, 0, length - pos);
    if (!nul) return nullptr;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
    if (pos >= length) return nullptr;
  }
  if (flags & 2) pos += 2;
  if (pos + 8 >= length) return nullptr;
  *deflate_length = length - pos - 8;
  *uncompressed_size = le32(bytes + length - 4);
  return bytes + pos;
}

uint8_t* gunzip_alloc(const uint8_t* bytes, size_t length, size_t* size) {
  size_t deflate_length = 0;
  uint32_t uncompressed = 0;
  const uint8_t* data = gzip_parse_header(bytes, length, &deflate_length, &uncompressed);
  if (!data || uncompressed > kMaxGunzip) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(malloc(uncompressed + 1));
  if (!out) return nullptr;
  size_t produced = uncompressed;
  size_t used = deflate_length;
  if (inflate_raw(out, &produced, data, &used) != kInflateOk) {
    free(out);
    return nullptr;
  }
  out[produced] = 0;
  if (size) *size = produced;
  return out;
}
