// The web-interface credential: SHA-1 over a fresh salt text and the password,
// made without touching the stored settings.
#include "http/http_set_password.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/hashes.h"

TEST(HttpSetPassword, MakesASaltedHashAndStoresNothing) {
  char* stored_salt = g_webui_settings.salt;
  size_t stored_length = g_webui_settings.hashword.length;
  WebCredential first, second;
  ASSERT_TRUE(http_set_password("s3cret", &first));
  ASSERT_TRUE(http_set_password("s3cret", &second));
  EXPECT_EQ(first.salt.size(), 44u);   // Base64 of 32 bytes
  EXPECT_NE(first.salt, second.salt);  // a new salt every time
  SHA1Hasher h;
  h.update(first.salt.data(), first.salt.size());
  h.update("s3cret", 6);
  EXPECT_EQ(memcmp(h.finish(), first.hash, sizeof first.hash), 0);
  EXPECT_EQ(g_webui_settings.salt, stored_salt);
  EXPECT_EQ(g_webui_settings.hashword.length, stored_length);
}
