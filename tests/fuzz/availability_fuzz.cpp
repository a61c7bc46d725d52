// A peer's availability summary and the stored availability table arrive as
// raw bytes: reading records from either summary version and deserialising
// the table must stay inside the input, and a table that deserialises must
// serialise back to the same bytes.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>

#include "files/AvailabilityInfo.h"
#include "files/FilesAvailability.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t tree[20] = {};
  AvailabilityInfo_v1 v1(tree, data, size);
  AvailabilityInfo_v2 v2(tree, data, size);
  // Each valid record moves the read position; reading stops at the first
  // invalid one, which must come before the bits run out.
  for (AvailabilityInfo* a : {static_cast<AvailabilityInfo*>(&v1), static_cast<AvailabilityInfo*>(&v2)}) {
    uint64_t records = 0;
    while (a->ReadNext().valid) {
      CHECK(a->ReadPosition() <= static_cast<uint64_t>(size) * 8);
      CHECK(++records <= static_cast<uint64_t>(size) * 4);
    }
  }

  FilesAvailability table;
  if (table.Deserialize(data, size)) {
    Vector<uint8_t> out;
    table.Serialize(out);
    CHECK(static_cast<size_t>(out.size()) <= size);
    CHECK(memcmp(out.begin(), data, static_cast<size_t>(out.size())) == 0);
  } else {
    CHECK(table.RowCount() == 0);
  }
  return 0;
}
