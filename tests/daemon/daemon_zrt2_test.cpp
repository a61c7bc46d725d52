// Two real daemons on 127.0.0.1 whose features mask refuses TCP and zRT
// keep a folder identical over zRT2 tunnels alone: files, nested folders, an
// empty file and a link, edits on the other side, deletions, and a large
// file of random bytes compared byte for byte (100 MiB with QV_E2E_FULL=1).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

using DaemonZrt2Test = PairTest;

}  // namespace

TEST_F(DaemonZrt2Test, TwoDaemonsKeepAFolderIdenticalOverZrt2Alone) {
  // TCP (0x4) and zRT (0x2) refused; the discovery's tunnel tries logged.
  pair->SetEnvironment({"SYNCDEBUGLOG=80004000", "SYNCFEATURES=6"});
  ASSERT_TRUE(pair->Start(kA));
  ASSERT_TRUE(pair->Start(kB));

  AddEditDelete();
  if (HasFatalFailure()) return;

  const size_t large = sync_pair::full_sizes() ? (100u << 20) : (16u << 20);
  const std::string bytes = sync_pair::random_bytes(large, 5);
  write_file(A("large.bin"), bytes);
  ExpectConverged("large file from A");
  EXPECT_TRUE(read_file(B("large.bin")) == bytes);

  // Only zRT2 was tried, and it carried everything.
  const std::string logs = pair->Log(kA) + pair->Log(kB);
  EXPECT_TRUE(contains(logs, "transport: zRT2"));
  EXPECT_FALSE(contains(logs, "transport: TCP"));
  EXPECT_FALSE(contains(logs, "transport: zRT,"));
}
