// Version texts compared by their first three numbers.
#include "foundation/Version.h"

#include <gtest/gtest.h>

TEST(VersionComparator, FirstThreeNumbersDecide) {
  const struct {
    const char* a;
    const char* b;
    bool greater;
  } rows[] = {
      {"2.3", "2.3.0", false},      {"2.3.0", "2.3", false},  {"2.10.0", "2.9.9", true},
      {"2.9.9", "2.10.0", false},   {"3", "2.99.99", true},   {"2.3.7.451", "2.3.7.1", false},
      {"2.3.8", "2.3.7.999", true}, {"2.x.1", "2.0.0", true}, {"", "0.0.0", false},
      {nullptr, "0.0.1", false},    {"0.0.1", nullptr, true}, {"10", "9.99", true},
  };
  // Missing parts count as zero, so "2.3" and "2.3.0" are equal and neither is greater; a fourth
  // part is ignored; a null version is less than any other.
  for (const auto& r : rows)
    EXPECT_EQ(VersionComparator::IsGreater(r.a, r.b), r.greater)
        << (r.a ? r.a : "null") << " > " << (r.b ? r.b : "null");
}
