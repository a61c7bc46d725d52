// The usage statistics' "stat" dictionary of the core state file, and a state
// file without one: loaded, saved, loaded again and saved the same; no
// counter is ever negative.
// fuzz-max-len: 4096
// fuzz-runs: 20000
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "reports/Stat.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

BencEntity saved() {
  SyncSerializer out;
  Stat::Save(out);
  BencEntity value;
  CHECK(value.parse(out.data(), out.data() + out.length()));
  CHECK(value.is_dict());
  return value;
}

std::string encoded(const BencEntity& e) {
  size_t n = 0;
  char* bytes = e.serialize(&n);
  std::string s(bytes, n);
  free(bytes);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity input;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!input.parse(begin, begin + size)) return 0;
  Stat::ResetForTest();
  // A dictionary with the older top-level totals is read as a whole state
  // file, anything else as "stat" itself.
  if (input.is_dict() && (input.find("directTotal") || input.find("relayTotal")))
    Stat::LoadState(input.find("stat"), &input);
  else
    Stat::LoadState(&input);
  BencEntity first = saved();
  static const char* const kKeys[] = {"direct", "relay", "data", "tpr",  "ppr",
                                      "fr",     "enf",   "eaf",  "ti",   "l",
                                      "la",     "ssfs",  "ssfd", "ssfc", "lastDataTrasferredTime"};
  for (const char* key : kKeys) CHECK(first.find(key) && first.get_int64(key, -1) >= 0);
  Stat::ResetForTest();
  Stat::LoadState(&first);
  CHECK(encoded(saved()) == encoded(first));
  return 0;
}
