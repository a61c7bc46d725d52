// The "folder_configs" list of the core state file: the servers fetched for
// each configuration domain, read back at start. The bytes are a bencoded
// list given to `FolderConfig::LoadCache`; whatever it holds, what is read
// is written again by `FolderConfig::SaveCache` and reads back the same,
// and no configuration read from the cache counts as loaded.
// fuzz-max-len: 16384
// fuzz-runs: 20000
#include <cstdint>
#include <string>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "sync/FolderConfig.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string saved() {
  SyncSerializer out;
  FolderConfig::SaveCache(out);
  CHECK(!out.error());
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FolderConfig::ClearAll();
  BencEntity list;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!list.parse(begin, begin + size)) return 0;
  FolderConfig::LoadCache(&list);
  CHECK(FolderConfig::AllLoaded());
  const std::string first = saved();

  BencEntity again;
  CHECK(again.parse(first.data(), first.data() + first.size()));
  CHECK(again.is_list());
  FolderConfig::ClearAll();
  FolderConfig::LoadCache(&again);
  CHECK(saved() == first);
  FolderConfig::ClearAll();
  return 0;
}
