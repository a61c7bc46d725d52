// The availability file is read once at every load from the storage folder,
// where a crash or another program may have damaged it. Whatever the bytes,
// the reader must stay inside them and what it accepts must account for every
// byte. The input is tried twice: as the whole file, and behind a correct
// magic and hash, so that the peer count and the sizes alone decide; the
// entries' part of an accepted file is read as the files controller reads it.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/FilesAvailability.h"
#include "files/SyncFilesController.h"
#include "foundation/ByteUtil.h"
#include "foundation/hashes.h"
#include "sync/AvailabilityFile.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

void CheckAccepted(const uint8_t* data, size_t size, const AvailabilityFileContent& content) {
  CHECK(content.block >= data + kAvailabilityHeaderSize);
  CHECK(content.block + content.block_length == data + size);
  CHECK(content.peers.size() <= (size - kAvailabilityHeaderSize) / kAvailabilityPeerRecordSize);
  // The block ends where the file ends: a read past it is caught here.
  SyncFilesController::StoredEntryIndices entries;
  FilesAvailability table;
  if (SyncFilesController::LoadAvailability(content.block, content.block_length, &entries, &table)) {
    CHECK(content.block_length >= 8 + entries.size() * 24);
  } else {
    CHECK(entries.empty() && table.RowCount() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AvailabilityFileContent content;
  if (ParseAvailabilityFile(data, size, &content) == AvailabilityFileError::kNone)
    CheckAccepted(data, size, content);
  else
    CHECK(content.peers.empty() && content.block == nullptr);

  std::vector<uint8_t> file(24 + size);
  memcpy(file.data(), "av1", 4);
  if (size) memcpy(file.data() + 24, data, size);
  SHA1Hasher h;
  h.update(file.data() + 24, size);
  memcpy(file.data() + 4, h.finish(), 20);
  AvailabilityFileError error = ParseAvailabilityFile(file.data(), file.size(), &content);
  if (size < 4) {
    CHECK(error == AvailabilityFileError::kTooShort);
    return 0;
  }
  uint64_t records = uint64_t{load_le32(data)} * kAvailabilityPeerRecordSize;
  if (records > size - 4) {
    CHECK(error == AvailabilityFileError::kPeersBeyondEnd);
  } else {
    CHECK(error == AvailabilityFileError::kNone);
    CheckAccepted(file.data(), file.size(), content);
  }
  return 0;
}
