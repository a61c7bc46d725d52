// Two daemons on 127.0.0.1 with a speed limit on the command line: the
// limit holds for the file transfer between them. Loopback is part of the
// local network, which the limit covers here because "--speed_limit" also
// limits local peers. Only a lower bound on the time is checked: the limit
// must slow the transfer; how fast an unlimited one goes is no concern here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/common/file_io.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;

class DaemonRateTest : public PairTest {};

TEST_F(DaemonRateTest, SpeedLimitSlowsAFileTransferBetweenTwoDaemons) {
  // 4 MiB at 256 KiB/s is 16 s at the limit; the sender alone is limited, so
  // its upload limit is what must hold. Half of that is the bound, which
  // leaves room for the allowances saved up before the transfer starts.
  constexpr size_t kSize = 4u << 20;
  constexpr double kAtLeastSeconds = 8.0;
  pair->SetArguments(kA, {"--speed_limit", "256"});
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));
  write_file(A("warm.txt"), "the devices have met\n");
  ExpectConverged("a small file first");
  if (HasFatalFailure()) return;

  const std::string bytes = sync_pair::random_bytes(kSize, 47);
  const auto start = std::chrono::steady_clock::now();
  write_file(A("limited.bin"), bytes);
  ExpectConverged("the limited file", 240);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(read_file(B("limited.bin")) == bytes);
  RecordProperty("limited_transfer_seconds", std::to_string(took));
  printf("4 MiB under a 256 KiB/s upload limit: %.1f s\n", took);
  fflush(stdout);
  EXPECT_GE(took, kAtLeastSeconds) << "4 MiB under a 256 KiB/s limit moved in " << took << " s";
}

}  // namespace
