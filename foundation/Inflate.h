// A compact DEFLATE decoder (RFC 1951) and gzip members (RFC 1952) on top of
// it, for HTTP answers and the entries of small ZIP files.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of inflate_raw.
enum InflateResult : int {
  kInflateOk = 0,
  kInflateOutputFull = 1,  // the output would exceed the given length
  kInflateInputEnded = 2,  // the input ended before the last block
  kInflateBadBlockType = -1,
  kInflateBadStoredLength = -2,  // stored length does not match its complement
  kInflateTooManyCodes = -3,     // more than 286 literal/length or 30 distance codes
  kInflateBadCodeLengthCode = -4,
  kInflateRepeatWithoutLength = -5,
  kInflateRepeatTooLong = -6,
  kInflateBadLiteralLengths = -7,
  kInflateBadDistanceLengths = -8,
  kInflateBadSymbol = -9,
  kInflateDistanceTooFar = -10,
};

// Decodes a raw DEFLATE stream. A null `out` only counts the output. On
// return *out_length holds the bytes produced and *in_length the bytes used.
int inflate_raw(uint8_t* out, size_t* out_length, const uint8_t* in, size_t* in_length);

// The start of the DEFLATE data of a gzip member, or null; gives the length
// of that data and the uncompressed size from the trailer.
const uint8_t* gzip_parse_header(const uint8_t* bytes, size_t length, size_t* deflate_length,
                                 uint32_t* uncompressed_size);

// The inflated gzip member as a new heap buffer with a NUL behind it (free()),
// or null; members announcing more than 5 MiB are refused before allocating.
uint8_t* gunzip_alloc(const uint8_t* bytes, size_t length, size_t* size);
