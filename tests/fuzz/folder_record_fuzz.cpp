// A folder's dictionary in "sync.dat" is read back at every start, and a
// crash or another program can leave anything there. Reading it must never
// fail badly, writing what was read must be stable (a second load and save
// gives the same bytes), and the raw folder entries found in a state file
// must lie inside it and each be one whole bencoded value.
// fuzz-max-len: 8192
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "sync/FolderRecord.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

std::string Written(const BencEntity& dict) {
  FolderRecord record;
  if (!record.Read(dict)) return std::string();
  SyncSerializer out(1024);
  record.Write(out);
  CHECK(!out.error());
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  BencEntity dict;
  if (!dict.parse(begin, begin + size)) return 0;
  // The raw entries are taken only from a state file that parsed; each is one
  // whole value inside it.
  std::vector<std::string_view> spans = StoredFolderDictionaries(data, size);
  for (std::string_view span : spans) {
    CHECK(span.data() >= begin && span.data() + span.size() <= begin + size);
    BencEntity element;
    CHECK(element.parse(span.data(), span.data() + span.size()) == span.data() + span.size());
  }

  std::string first = Written(dict);
  if (first.empty()) {
    CHECK(!dict.is_dict());
    return 0;
  }
  BencEntity again;
  CHECK(again.parse(first.data(), first.data() + first.size()) == first.data() + first.size());
  CHECK(again.is_dict());
  CHECK(Written(again) == first);
  return 0;
}
