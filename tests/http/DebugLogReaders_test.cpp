// Readers of the in-memory log as JSON lines: each caller gets the lines new
// to it, whatever the others read, and the table of callers stays bounded.
#include "http/DebugLogReaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"

namespace {

// Whether one of the lines ends with the text.
bool has(const std::vector<qstring>& lines, const std::string& text) {
  for (const qstring& l : lines)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}

}  // namespace

TEST(DebugLogReaders, EachCallerHasItsOwnPosition) {
  DebugLogReaders readers;
  log_write("log line one");
  std::vector<qstring> first = readers.Read("session A");
  EXPECT_TRUE(has(first, "log line one"));
  // The shared reader of the ring takes nothing from the callers.
  log_read_new_lines([](void*, const char*) { return true; }, nullptr);
  log_write("log line two");
  std::vector<qstring> a = readers.Read("session A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(has(a, "log line two"));
  std::vector<qstring> b = readers.Read("127.0.0.1");
  EXPECT_TRUE(has(b, "log line one"));
  EXPECT_TRUE(has(b, "log line two"));
  EXPECT_TRUE(readers.Read("session A").empty());
  EXPECT_TRUE(readers.Read("127.0.0.1").empty());

  // Past the bound the caller unused longest is forgotten: it starts again
  // from the oldest line; the others keep their places.
  for (size_t i = 0; i < DebugLogReaders::kMaxReaders; i++) readers.Read(string_fmt("client %u", (unsigned)i));
  EXPECT_EQ(readers.Count(), DebugLogReaders::kMaxReaders);
  EXPECT_TRUE(readers.Read("client 31").empty());
  EXPECT_TRUE(has(readers.Read("session A"), "log line one"));
  EXPECT_EQ(readers.Count(), DebugLogReaders::kMaxReaders);
}
