// The identity of a file on its volume (device and inode) with its text,
// 16-byte and bencoded forms. The files index maps identities to entries so
// that it finds the entry of a file on disk after a rename.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class BencEntity;

struct FileId {
  uint64_t high = 0;  // device number of the file system, all 64 bits
  uint64_t low = 0;   // inode number

  static constexpr size_t kBinarySize = 16;

  void Clear() { high = low = 0; }
  // An id with both halves 0 is no identity.
  bool IsValid() const { return high != 0 || low != 0; }
  bool operator==(const FileId& o) const { return high == o.high && low == o.low; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
  bool operator<(const FileId& o) const { return high != o.high ? high < o.high : low < o.low; }

  // "%Lu:%Lu" of high and low.
  qstring ToString() const;
  // Reads the text form; false (id unchanged) when it is not "<n>:<n>".
  bool FromString(const char* text);

  // Bencoded form: the 64-bit integers "id_high" and "id_low" in a dictionary
  // (each unsigned half stored bit for bit); a missing key reads as 0.
  void FromBenc(const BencEntity& dict);
  void ToBenc(BencEntity& dict) const;

  // 16 bytes: high, then low, each little-endian.
  void AppendTo(CharBuffer& out) const;
  void ToBytes(uint8_t out[kBinarySize]) const;
  // Reads the 16-byte form; false (id unchanged) when fewer bytes are given.
  bool FromBytes(const void* bytes, size_t length);

  static FileId FromStat(const struct stat& st);
  // The id of a one-element list; any other length is a failed assertion and
  // gives an empty id.
  static FileId FromList(const Vector<FileId>& ids);
};
