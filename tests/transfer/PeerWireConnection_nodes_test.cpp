// Two devices on 127.0.0.1, each a test node process: one serves a file, the
// other finds it through the folder's tunnel and fetches it over the peer
// wire, metadata first, every piece checked against its hash before it
// counts as held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/common/temp_dir.h"
#include "tests/tools/node_process.h"

namespace {

using Node = nodetest::LoopbackNode;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(PeerWireNodes, A20MiBFileMovesThroughTheTunnelPieceByHashCheckedPiece) {
  TempDir served_dir, fetched_dir;
  ASSERT_TRUE(served_dir.ok() && fetched_dir.ok());
  constexpr uint64_t kSize = 20 << 20;
  constexpr uint64_t kPiece = 256 << 10;
  std::string content(kSize, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string source = served_dir.path() + "/movie.bin";
  std::ofstream(source, std::ios::binary).write(content.data(), static_cast<std::streamsize>(kSize));

  const std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;
  // Real clocks: the rate limits of the sockets measure time as it passes.
  ASSERT_TRUE(a.Start({"--key", key}));
  ASSERT_TRUE(b.Start({"--key", key, "--host", a.address()}));
  ASSERT_NE(a.process.WaitFor("found " + b.id, 20000), "");
  ASSERT_NE(b.process.WaitFor("found " + a.id, 20000), "");

  char info[64] = {}, file[64] = {};
  unsigned long long size = 0;
  ASSERT_EQ(sscanf(a.process.Ask("serve " + source + " " + std::to_string(kPiece), "serving").c_str(),
                   "serving %63s %63s %llu", info, file, &size),
            3);
  ASSERT_EQ(size, kSize);
  const std::string target = fetched_dir.path() + "/movie.bin";
  ASSERT_EQ(b.process.Ask("fetch " + target + " " + std::to_string(kSize) + " " + std::to_string(kPiece) + " " + info +
                              " " + file,
                          "fetch"),
            "fetching");

  unsigned long long held = 0, pieces = 0, failures = 0;
  for (int i = 0; i < 1200 && !(pieces && held == pieces); i++) {
    std::string line = b.process.Ask("transfer", "transfer ");
    ASSERT_EQ(sscanf(line.c_str(), "transfer held=%llu pieces=%llu failures=%llu", &held, &pieces, &failures), 3)
        << line;
    if (!(pieces && held == pieces)) usleep(100000);
  }
  EXPECT_EQ(pieces, kSize / kPiece);
  EXPECT_EQ(held, pieces);
  EXPECT_EQ(failures, 0u);
  // The bytes are those served: in the file's place or, before the move
  // into place that the folder makes, beside it.
  std::string fetched = Read(target);
  if (fetched.empty()) fetched = Read(target + ".qvs");
  EXPECT_TRUE(fetched == content) << "fetched " << fetched.size() << " bytes";
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}
