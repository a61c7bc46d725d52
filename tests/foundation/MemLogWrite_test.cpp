// The memory ring written out for a crash record: its lines oldest first,
// each whole, after the ring has turned too; nothing without a ring.
#include "foundation/MemLogWrite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/MemLog.h"

namespace {

// What mem_log_write_fd writes, read back through a temporary file.
std::string written() {
  FILE* f = tmpfile();
  mem_log_write_fd(fileno(f));
  std::string out;
  rewind(f);
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

TEST(MemLogWrite, LinesComeOutOldestFirstAndWhole) {
  EXPECT_EQ(written(), "");  // no ring
  char ring[256];
  mem_log_init(ring, sizeof ring);
  EXPECT_EQ(written(), "");
  mem_log_append("first line", -1);
  mem_log_append("second line", -1);
  EXPECT_EQ(written(), "first line\nsecond line\n");
  // Enough lines to turn the ring several times: what comes out is a run
  // of whole lines ending with the newest.
  for (int i = 0; i < 40; i++) mem_log_append(("line number " + std::to_string(i)).c_str(), -1);
  const std::string out = written();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.substr(out.size() - 15), "line number 39\n") << out;
  int expected = -1;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end - at);
    ASSERT_EQ(line.rfind("line number ", 0), 0u) << line;
    const int n = std::stoi(line.substr(12));
    if (expected >= 0) {
      EXPECT_EQ(n, expected) << out;
    }
    expected = n + 1;
    at = end + 1;
  }
  mem_log_detach();
  EXPECT_EQ(written(), "");
}

}  // namespace
