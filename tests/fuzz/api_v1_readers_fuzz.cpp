// The readers that version-1 methods apply to a client's texts, on random
// input and without a core: host lists (every piece read, or nothing), the
// folder named by "id" or "secret", and "set_debug_options" with any mask
// and flags texts (the masks change in memory; the update server never
// does, and the port-mapping bit never stays set).
// fuzz-max-len: 1024
// fuzz-runs: 200000
#include <string>
#include <utility>
#include <vector>

#include "api/SyncApi.h"
#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DebugOptions::create();
  SyncApi::EnableDebugMethods(false);
  fuzz::Input in(data, size);
  const uint8_t kind = in.byte() % 3;
  if (kind == 0) {
    const std::string text = in.rest();
    std::vector<std::pair<qstring, int32_t>> hosts;
    int result = ParseHostList(text.c_str(), hosts);
    CHECK(result == 0 || result == 2 || result == 3);
    std::vector<qstring> pieces;
    SplitString(text.c_str(), ',', pieces);
    if (result != 0) {
      CHECK(hosts.empty());
      return 0;
    }
    CHECK(hosts.size() == pieces.size());
    // Each host is its piece's text before the first ":", one pair of
    // brackets taken off, and holds no other bracket.
    for (size_t i = 0; i < hosts.size(); i++) {
      CHECK(hosts[i].second >= 1 && hosts[i].second <= 65535);
      std::string written = pieces[i].substr(0, pieces[i].find(':'));
      if (written.size() >= 2 && written.front() == '[' && written.back() == ']')
        written = written.substr(1, written.size() - 2);
      CHECK(!written.empty() && written == hosts[i].first.c_str());
      CHECK(written.find_first_of("[]") == std::string::npos);
    }
    return 0;
  }
  BencEntity params;
  params.init_dict();
  static const char* const kNames[] = {"id", "secret", "log_mask", "features_mask", "flags"};
  while (!in.done()) {
    const char* name = kNames[in.byte() % 5];
    if (!params.find(name)) params.set_string(name, in.piece().c_str());
  }
  if (kind == 1) {
    // No core: nothing is found, whatever the texts.
    CoreLock lock;
    CHECK(SyncApi::FindFolder(params) == nullptr);
    return 0;
  }
  DebugOptions* options = DebugOptions::get();
  const qstring server = options->update_server();
  qstring reply;
  int result = SyncApi::CallMethod("set_debug_options", params, reply);
  CHECK(result == 0 || result == 2 || result == 3);
  CHECK((options->log_mask() & DebugOptions::kPortMappingBit) == 0);
  CHECK(options->update_server() == server);
  if (result == 0) CHECK(reply == "{ \"error\": 0 }");
  return 0;
}
