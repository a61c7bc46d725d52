// The system utilities in one include: random numbers, clocks and time texts,
// file and directory routines, extended attributes, limits and environment,
// socket options, MIME types, matching, versions and byte routines; plus the
// few number and text routines that belong to none of those.
#pragma once

#include <cstdint>

#include "foundation/ByteUtil.h"
#include "foundation/Clock.h"
#include "foundation/ExtAttr.h"
#include "foundation/FileUtil.h"
#include "foundation/MimeTypes.h"
#include "foundation/Random.h"
#include "foundation/SocketUtil.h"
#include "foundation/SortArray.h"
#include "foundation/SysEnv.h"
#include "foundation/TimeText.h"
#include "foundation/Version.h"
#include "foundation/Wildcard.h"
#include "foundation/templates.h"

// A number text narrowed to 32 bits: values of 2^32 and more give 0xFFFFFFFF,
// values below -2^31 give 0x80000000 (as int32), the rest their low 32 bits.
// *ok tells whether the whole text was a number (decimal, "0x" hexadecimal or
// leading-0 octal, as parse_int64 reads it); 0 when it was not.
int32_t to_int32(const char* text, bool* ok);

// Replaces every occurrence of `from` in s by `to`, scanning on after each
// inserted text. Whether anything was replaced (an empty `from` replaces
// nothing).
bool replace_all(qstring& s, const char* from, const char* to);

// A record of a word and two texts (the tunnel code keeps its pairs in these).
struct StringPair {
  int32_t word = 0;
  qstring first;
  qstring second;
  StringPair() = default;
};
