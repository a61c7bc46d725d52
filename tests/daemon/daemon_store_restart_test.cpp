// A device that holds a folder only encrypted (a store) keeps serving it
// across its own restarts, on real daemons on 127.0.0.1: W writes the
// folder with the read-write key, S stores it with the encrypted key, and R,
// another read-write device, knows only S. With W stopped, R gets every file
// from S alone, byte for byte as W wrote it, after S was killed with -9 right
// after its downloads finished (nothing of them was saved by an orderly
// stop), and a download from S that S's restart cut off goes on once S is
// back, with no wait for its failures to be forgotten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kWriter = 0, kStore = 1, kReader = 2;
// A bound on each step, not a speed target.
constexpr int kStepSeconds = 180;
constexpr int kShutdownSeconds = 60;

using sync_pair::random_bytes;

std::string v3_secret() {
  uint8_t raw[20];
  ::random_bytes(raw, sizeof raw);
  return "D" + std::string(base32_encode(raw, sizeof raw).c_str());
}

class DaemonStoreRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    const std::string d = v3_secret();
    auto secret = SyncSecret::Parse(d.c_str());
    ASSERT_TRUE(secret);
    devices =
        std::make_unique<sync_pair::Pair>(dir, std::vector<std::string>{d, secret->GetEncryptedText().c_str(), d});
    // R's only source is S.
    devices->SetKnownHosts(kReader, {kStore});
    devices->SetKnownHosts(kWriter, {kStore});
  }
  void TearDown() override {
    for (int side = 0; side < 3; side++) devices->Stop(side, SIGTERM, kShutdownSeconds);
  }
  std::string At(int side, const std::string& rel) const { return devices->Folder(side) + "/" + rel; }
  std::string Logs() const {
    std::string out;
    for (int side = 0; side < 3; side++) {
      const std::string log = devices->Log(side);
      out += "---- " + sync_pair::Pair::Name(side) + "\n" + (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
    }
    return out;
  }
  // R holds W's folder as W left it, and nobody logged a piece that failed
  // its hash (read once S and R have ended: their logs are whole).
  void ExpectReaderHasWritersFolder() {
    EXPECT_EQ(devices->WaitAlike(kWriter, kReader, kStepSeconds), "") << Logs();
    EXPECT_EQ(devices->Stop(kStore, SIGTERM, kShutdownSeconds), 0);
    EXPECT_EQ(devices->Stop(kReader, SIGTERM, kShutdownSeconds), 0);
    EXPECT_FALSE(contains(devices->Log(kStore) + devices->Log(kReader), "FAILED HASH CHECK"));
  }

  TempDir dir;
  std::unique_ptr<sync_pair::Pair> devices;
};

}  // namespace

TEST_F(DaemonStoreRestartTest, AStoreKilledRightAfterItsDownloadsServesEveryFile) {
  constexpr int kFiles = 21;
  ASSERT_EQ(mkdir(At(kWriter, "docs").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; i++)
    write_file(At(kWriter, (i % 3 ? "docs/f" : "f") + std::to_string(i) + ".bin"),
               random_bytes(1000 + static_cast<size_t>(i) * 7919, 500 + i));
  ASSERT_TRUE(devices->Start(kWriter));
  const size_t from = devices->LogSize(kStore);
  ASSERT_TRUE(devices->Start(kStore));
  ASSERT_TRUE(
      eventually([&] { return sync_pair::received_files(devices->Folder(kStore)) == kFiles; }, kStepSeconds, 20))
      << Logs();
  ASSERT_TRUE(devices->WaitForLog(
      kStore,
      [&](const std::string& log) {
        int finished = 0;
        for (size_t at = log.find("Finished post-download-work"); at != std::string::npos;
             at = log.find("Finished post-download-work", at + 1))
          finished++;
        return finished >= kFiles;
      },
      from, kStepSeconds, 20))
      << Logs();
  EXPECT_EQ(devices->Stop(kStore, SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(devices->Stop(kWriter, SIGTERM, kShutdownSeconds), 0);

  ASSERT_TRUE(devices->Start(kStore));
  ASSERT_TRUE(devices->Start(kReader));
  ExpectReaderHasWritersFolder();
}

TEST_F(DaemonStoreRestartTest, ADownloadCutOffByTheStoresRestartGoesOnWhenItIsBack) {
  // A file R failed to get from S stays blocked for the whole step, were
  // the restart counted as a failure of the file.
  devices->SetGlobals(kReader, ", \"reset_file_error_interval\": 3600");
  // S sends slowly enough to be stopped in the middle.
  devices->SetArguments(kStore, {"--speed_limit", "4096"});
  const size_t size = 24u << 20;
  write_file(At(kWriter, "large.bin"), random_bytes(size, 77));
  ASSERT_TRUE(devices->Start(kWriter));
  ASSERT_TRUE(devices->Start(kStore));
  ASSERT_TRUE(eventually([&] { return sync_pair::received_files(devices->Folder(kStore)) == 1; }, kStepSeconds, 50))
      << Logs();
  ASSERT_EQ(devices->Stop(kWriter, SIGTERM, kShutdownSeconds), 0);

  ASSERT_TRUE(devices->Start(kReader));
  const std::string partial = At(kReader, "large.bin.qvs");
  ASSERT_TRUE(eventually([&] { return sync_pair::file_size_of(partial) >= size / 4; }, kStepSeconds, 20)) << Logs();
  const size_t from = devices->LogSize(kReader);
  EXPECT_EQ(devices->Stop(kStore, SIGKILL), 128 + SIGKILL);
  // S comes back once R has seen its transfer end.
  ASSERT_TRUE(devices->WaitForLog(kReader, "got eof from remote", from, kStepSeconds)) << Logs();
  ASSERT_TRUE(devices->Start(kStore));
  ExpectReaderHasWritersFolder();
}
