// The availability file: what each peer of a folder had of each file, kept
// in the storage folder from one run to the next so the folder knows where to
// download from before the peers tell it again. Written at shutdown, read
// once at load and removed. A file that a crash or another program damaged
// costs only that knowledge: every field is checked before it is used.
//
// Layout (little-endian): "av1\0", SHA-1 of everything from offset 24,
// peer count n, n records of a 20-byte peer id and a 32-bit availability
// index, then the files controller's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/templates.h"
#include "sync/PeerID.h"

struct AvailabilityFilePeer {
  PeerID id;
  uint32_t index = 0;
};

constexpr size_t kAvailabilityHeaderSize = 28;
constexpr size_t kAvailabilityPeerRecordSize = 24;

enum class AvailabilityFileError {
  kNone,
  kUnreadable,
  kTooShort,
  kWrongMagic,
  kWrongHash,
  // The peer count promises more records than the file holds.
  kPeersBeyondEnd,
};

struct AvailabilityFileContent {
  std::map<PeerID, uint32_t> peers;  // peer id -> availability index
  // The files controller's block (points into the parsed bytes).
  const uint8_t* block = nullptr;
  size_t block_length = 0;
};

// The file's name in the storage folder for a folder's share id:
// "<40 hex digits>.availability" of its first 20 bytes.
qstring AvailabilityFileName(const Vector<uint8_t>& share_id);

// The file's bytes.
std::string BuildAvailabilityFile(const std::vector<AvailabilityFilePeer>& peers, const uint8_t* block,
                                  size_t block_length);

// Checks and splits the bytes; kNone fills `out`.
AvailabilityFileError ParseAvailabilityFile(const uint8_t* data, size_t length, AvailabilityFileContent* out);

// The journal line for a refused or unreadable file.
qstring AvailabilityFileErrorText(AvailabilityFileError error, const char* path);

// Writes the file (replacing one there, never through a link).
bool SaveAvailabilityFile(const char* path, const std::string& bytes);
// Reads the whole file (kUnreadable when it cannot) and checks it; the
// caller removes it once its content is applied.
AvailabilityFileError LoadAvailabilityFile(const char* path, std::string* bytes, AvailabilityFileContent* out);
