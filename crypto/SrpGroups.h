// The table of SRP groups (modulus N and generator g). Entries are kept as
// radix-64 numerals and decoded the first time they are asked for.
#pragma once

#include <cstdint>

#include "crypto/SrpBytes.h"

// The group the connection handshake uses: a 1280-bit safe prime, g = 2.
constexpr int kSrpHandshakeGroup = 6;
// The 1024-bit group of RFC 5054 (g = 2).
constexpr int kSrpRfc5054Group1024 = 4;
constexpr int kSrpGroupCount = 13;

struct SrpGroup {
  // Big-endian, without leading zero bytes.
  const uint8_t* N;
  int N_length;
  const uint8_t* g;
  int g_length;
  const char* comment;  // null when the entry has none
};

// Entry `index` (0 to 12) decoded, or null for an index outside the table or
// an entry that this build does not carry. The result lives for the process.
const SrpGroup* srp_get_group(int index);

// Reads a big-endian radix-64 numeral (digits "0-9A-Za-z./" in order of
// value; leading blanks skipped) into bytes without leading zeros. False on
// any other character or an empty numeral.
bool srp_radix64_decode(const char* text, SrpBytes* out);
