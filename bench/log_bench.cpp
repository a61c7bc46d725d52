// Cost of a log call whose category is off (no formatting must happen) and of
// a line that is formatted, time-stamped and written to the log file, each
// line with its own write (argument 0) or copied into the buffer the log
// writer thread drains (argument 1, the daemon's way).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LogClass.h"
#include "foundation/qvlog.h"

namespace {

void default_mask() {
  DebugOptions::create();
  DebugOptions::get()->set_verbose(false);  // 0x80000000: log_debug(0x2) is off
  DebugLogging.store(false);
}

void BM_LogDebugMaskedOff(benchmark::State& state) {
  default_mask();
  int i = 0;
  for (auto _ : state) {
    log_debug(0x2, "FC[%04X]: entry \"%s\" changed, size %Ld", 0x1234, "docs/report.txt", static_cast<int64_t>(i++));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDebugMaskedOff);

void BM_LogInfoWrittenLine(benchmark::State& state) {
  default_mask();
  const bool buffered = state.range(0) != 0;
  LogClass::set_buffering(buffered);
  foundation_settings::set_log_size_mb(0);  // no rotation while measuring
  char dir[] = "/tmp/qvlogbench.XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  log_open(dir, "sync.log");
  int i = 0;
  for (auto _ : state)
    log_info(0x2, "FC[%04X]: entry \"%s\" changed, size %Ld", 0x1234, "docs/report.txt", static_cast<int64_t>(i++));
  log_close();
  LogClass::set_buffering(false);
  unlink((std::string(dir) + "/sync.log").c_str());
  rmdir(dir);
  foundation_settings::set_log_size_mb(100);
}
BENCHMARK(BM_LogInfoWrittenLine)->Arg(0)->Arg(1);

}  // namespace
