// Bencode arrives from every peer message, tracker answer, discovery packet
// and state file. Both string regimes must accept and refuse the same inputs,
// stay inside the input, and what they accept must write back to canonical
// bytes that read and write again to the very same bytes.
// fuzz-max-len: 65536
// fuzz-runs: 100000
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/bencoding.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static std::string write(const BencEntity& v) {
  size_t n = 0;
  char* bytes = v.serialize(&n);
  std::string s(bytes, n);
  free(bytes);
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;

  BencEntity owned;
  const char* stop = owned.parse(begin, end);

  BencInplaceBuffer buffer(data, size);
  BencEntity inplace;
  const char* stop2 = inplace.parse_inplace(buffer);
  CHECK((stop == nullptr) == (stop2 == nullptr));

  BencEntity tolerant;
  BencDuplicates dups;
  const char* stop3 = tolerant.parse_keep_last(begin, end, &dups);
  if (stop) CHECK(stop3 == stop);

  if (stop) {
    CHECK(stop > begin && stop <= end);
    CHECK(stop2 - buffer.data() == stop - begin);
    std::string canonical = write(owned);
    CHECK(write(inplace) == canonical);
    BencEntity again;
    CHECK(again.parse(canonical.data(), canonical.data() + canonical.size()) == canonical.data() + canonical.size());
    CHECK(write(again) == canonical);
    // The other forms must not trip on anything the reader accepts.
    free(owned.to_json());
    free(owned.to_text());
  }
  return 0;
}
