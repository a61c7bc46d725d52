// The shell's text forms: remaining times at their bounds, sizes and
// percentages as the core formats them, the 255-byte cut, and prefixes.
#include "shell/ShellText.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/TimeText.h"

TEST(ShellText, EtaBounds) {
  char longest[256];
  format_duration(longest, sizeof longest, 125798399);
  const struct {
    uint64_t seconds;
    std::string text;
  } rows[] = {{0, ""}, {59, "59s"}, {125798399, longest}, {125798400, "\xE2\x88\x9E"}, {UINT64_MAX, "\xE2\x88\x9E"}};
  for (const auto& r : rows) EXPECT_EQ(std::string(StringForEta(r.seconds).c_str()), r.text) << r.seconds;
  EXPECT_FALSE(std::string(longest).empty());
}

TEST(ShellText, CoreFormsAndTheCut) {
  EXPECT_EQ(StringForSize(1536), SpecialFormat("%Z", uint64_t{1536}));
  EXPECT_EQ(StringForPercent(425), SpecialFormat("%:.1d", 425u));
  EXPECT_EQ(SpecialFormat("%s", std::string(300, 'a').c_str()).size(), 255u);
  EXPECT_EQ(SpecialFormat("100%%"), "100%");
}

TEST(ShellText, Prefixes) {
  EXPECT_EQ(AddPrefix("b", "a/"), "a/b");
  const struct {
    const char* text;
    const char* prefix;
    const char* rest;
  } rows[] = {{"/a/b", "/", "a/b"},
              {"x/a/b", "/", "a/b"},  // the first one, wherever it is
              {"abc", "/", "abc"},
              {"abc", "", "abc"},
              {"pre-text", "pre-", "text"}};
  for (const auto& r : rows) EXPECT_EQ(RemovePrefix(r.text, r.prefix), r.rest) << r.text;
}
