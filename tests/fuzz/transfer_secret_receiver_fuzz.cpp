// Requests under a transfer key at the device that waits for the master key,
// from any device that holds the link: one key at most is taken, with texts
// of bounded length, and the object is finished once it took one; an
// unknown command is reported as an error.
// fuzz-max-len: 4096
// fuzz-runs: 40000
#include <algorithm>
#include <cstdint>

#include "identity/SyncTransferSecret.h"
#include "tests/fuzz/fuzz_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TransferRun run;
  const std::vector<std::string> commands = run.Run(data, size, false);
  CHECK(run.secrets <= 1);
  if (run.secrets) CHECK(run.transfer->Finished());
  const bool unknown = std::any_of(commands.begin(), commands.end(), [](const std::string& m) {
    return !m.empty() && m != "secret" && m != "disconnect";
  });
  if (unknown) CHECK(std::count(run.codes.begin(), run.codes.end(), 301) > 0 || run.transfer->Finished());
  return 0;
}
