// The web-interface validators: login names and address restriction lists.
#include "http/ValidateWebRestrictList.h"

#include <gtest/gtest.h>

#include "http/ValidateWebUserName.h"

TEST(WebValidators, RestrictList) {
  struct Case {
    const char* list;
    int code;
  };
  const Case cases[] = {
      {"", 0},
      {"10.0.0.1", 0},
      {"10.0.0.0/8", 0},
      {"10.0.0.0/31", 0},
      {"10.0.0.0/255.255.255.0", 0},
      {"10.0.0.1/255.255.255.255", 0},
      {"::1", 0},
      {"fe80::1/64", 0},
      {"10.0.0.1,::1,192.168.0.0/16", 0},
      {"0.0.0.0", 2},
      {"10.0.0.0/255.0.255.0", 2},
      {"10.0.0.0/128.0.0.0", 2},
      {"10.0.0.0/0", 1},
      {"10.0.0.0/32", 1},
      {"10.0.0.0/x", 1},
      {"host.example", 1},
      {"10.0.0.1:80", 1},
      {"10.0.0.1, 10.0.0.2", 1},  // items are not trimmed
      {"10.0.0.1,", 1},
      {"1.2.3", 1},
      {"bad,0.0.0.0", 1},  // the first refused item decides
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateWebRestrictList(c.list), c.code) << c.list;
  EXPECT_EQ(ValidateWebRestrictList(nullptr), 0);
}

TEST(WebValidators, UserName) {
  EXPECT_EQ(ValidateWebUserName("admin"), 0);
  EXPECT_EQ(ValidateWebUserName(""), 2);
  EXPECT_EQ(ValidateWebUserName(nullptr), 2);
  EXPECT_EQ(ValidateWebUserName("a:b"), 2);  // a browser would log in as "a"
}
