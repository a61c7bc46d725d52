// Precomposed text and case-insensitive comparison through the platform layer.
#include "platform/Unicode.h"

#include <gtest/gtest.h>

TEST(Unicode, PrecomposedForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"e\xCC\x81", "\xC3\xA9"},  // e + combining acute -> é
      {"Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81", "Caf\xC3\xA9/R\xC3\xA9sum\xC3\xA9"},
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // Hangul jamo -> 한
      {"\xC3\xA9", "\xC3\xA9"},                                  // already precomposed
      {"plain ascii", "plain ascii"},
      {"", ""},
      // Not well-formed UTF-8: the bytes come back unchanged.
      {"e\xCC\x81\xFF", "e\xCC\x81\xFF"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToPrecomposedUTF8(c.in), c.out) << c.in;
  EXPECT_EQ(ToPrecomposedUTF8(std::string("A\xCC\x8A")), "\xC3\x85");  // Å
  EXPECT_EQ(ToPrecomposedUTF8(static_cast<const char*>(nullptr)), "");
}

TEST(Unicode, CompareIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"\xC3\x89"
       "cole",
       "\xC3\xA9"
       "COLE",
       0},                                                          // École / éCOLE
      {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3", 0},  // ΑΒΓ / αβγ
      {"\xC3\x84pfel", "\xC3\xA4PFEL", 0},                          // Äpfel / äPFEL
      {"a", "B", -1},
      {"\xC3\xA9", "f", 1},  // é after f in code point order
      {"abc", "ABCD", -1},
      // No normalisation: precomposed and decomposed spellings differ.
      {"\xC3\xA9", "e\xCC\x81", 1},
      // Ill-formed input: byte comparison.
      {"A\xFF", "a\xFF", -1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(CompareUTF8CaseInsensitive(c.a, c.b)), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(sign(CompareUTF8CaseInsensitive(c.b, c.a)), -c.sign) << c.b << " / " << c.a;
  }
}
