// Two daemons on 127.0.0.1 with a speed limit on the command line: the
// limit holds for the file transfer between them, and the folders' upload
// and download speeds count the bytes the transfer moves. Loopback is part
// of the local network, which the limit covers here because "--speed_limit"
// also limits local peers. Only a lower bound on the time is checked: the
// limit must slow the transfer; how fast an unlimited one goes is no concern
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/common/file_io.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;

class DaemonRateTest : public PairTest {
 protected:
  // The speed of all folders the daemon reports ("upspeed", "downspeed").
  static int64_t Speed(ApiClient& api, const char* which) {
    ApiClient::Answer a = api.Ask("GET", "/api/v2/folders/activity");
    const BencEntity* data = a.data();
    const BencEntity* speed = data && data->is_dict() ? data->find("speed") : nullptr;
    return speed && speed->is_dict() ? speed->get_int64(which, 0) : 0;
  }
};

TEST_F(DaemonRateTest, SpeedLimitSlowsAFileTransferAndTheFoldersSeeItsSpeed) {
  // 4 MiB at 256 KiB/s is 16 s at the limit; the sender alone is limited, so
  // its upload limit is what must hold. Half of that is the bound, which
  // leaves room for the allowances saved up before the transfer starts.
  constexpr size_t kSize = 4u << 20;
  constexpr double kAtLeastSeconds = 8.0;
  pair->SetArguments(kA, {"--speed_limit", "256"});
  for (int side : {kA, kB}) pair->SetWebui(side, kApiWebui);
  std::unique_ptr<ApiClient> a = StartWithApi(*pair, kA, dir / "jarA");
  std::unique_ptr<ApiClient> b = StartWithApi(*pair, kB, dir / "jarB");
  ASSERT_TRUE(a && b);
  write_file(A("warm.txt"), "the devices have met\n");
  ExpectConverged("a small file first");
  if (HasFatalFailure()) return;

  const std::string bytes = sync_pair::random_bytes(kSize, 47);
  const auto start = std::chrono::steady_clock::now();
  write_file(A("limited.bin"), bytes);
  int64_t up = 0, down = 0;
  EXPECT_TRUE(eventually(
      [&] {
        up = std::max(up, Speed(*a, "upspeed"));
        down = std::max(down, Speed(*b, "downspeed"));
        return sync_pair::file_size_of(B("limited.bin")) == kSize;
      },
      240, 250));
  ExpectConverged("the limited file", 240);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(read_file(B("limited.bin")) == bytes);
  RecordProperty("limited_transfer_seconds", std::to_string(took));
  printf("4 MiB under a 256 KiB/s upload limit: %.1f s; highest folder speeds seen: up %lld, down %lld B/s\n", took,
         static_cast<long long>(up), static_cast<long long>(down));
  fflush(stdout);
  EXPECT_GE(took, kAtLeastSeconds) << "4 MiB under a 256 KiB/s limit moved in " << took << " s";
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
}

}  // namespace
