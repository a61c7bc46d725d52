// Requests under a transfer key at the device that sends the master key,
// from any device that holds the link: it takes no key, and only a
// "disconnect" ends its hand-over.
// fuzz-max-len: 4096
// fuzz-runs: 40000
#include <algorithm>
#include <cstdint>

#include "identity/SyncTransferSecret.h"
#include "tests/fuzz/fuzz_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TransferRun run;
  const std::vector<std::string> commands = run.Run(data, size, true);
  CHECK(run.secrets == 0);
  if (run.transfer->Finished()) CHECK(std::find(commands.begin(), commands.end(), "disconnect") != commands.end());
  return 0;
}
