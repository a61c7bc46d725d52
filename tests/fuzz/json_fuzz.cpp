// JSON comes from configuration files, API request bodies and management
// messages. The reader and the value builder must stay inside the input,
// refuse deep nesting, and what they build must dump as JSON that reads back
// to the same dump.
// fuzz-max-len: 65536
// fuzz-runs: 100000
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/BencJson.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static std::string dump(BencEntity& list) {
  if (list.list_size() < 1) return std::string();
  size_t n = 0;
  char* text = list.list_at(0)->to_json(&n);
  std::string s(text);
  free(text);
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool comments = data[0] & 1;
  BencJson json(reinterpret_cast<const char*>(data) + 1, static_cast<int64_t>(size - 1), comments);
  if (json.last_status() != JsonParser::kOk || json.too_deep()) return 0;
  std::string first = dump(json.result());
  if (first.empty()) return 0;
  BencJson again(first.data(), static_cast<int64_t>(first.size()), false);
  CHECK(again.last_status() == JsonParser::kOk);
  CHECK(dump(again.result()) == first);
  return 0;
}
