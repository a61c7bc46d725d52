// Every action of the web interface carries a token a browser sent. The
// input is a kind byte and the token text; checking it must read nothing
// beyond the text, and a text that passes must be a token of the session's
// key: the same 48 bytes, made again from their salt and time, read back as
// the same text.
// fuzz-max-len: 256
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/codecs.h"
#include "http/SessionToken.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t key[kSessionSecretBytes], salt[kSessionSecretBytes];
  memset(key, 0x4B, sizeof key);
  memset(salt, 0x53, sizeof salt);
  const int64_t now = 1700000000;
  fuzz::Input in(data, size);
  bool with_salt = in.byte() & 1;
  std::string text = in.rest();
  // A copy of exactly the text, so that a read past it is caught.
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  memcpy(exact.get(), text.data(), text.size());
  bool ok = check_session_token(exact.get(), text.size(), key, with_salt ? salt : nullptr, now);
  if (!ok) return 0;
  uint8_t raw[96];
  CHECK(base64_decode(raw, sizeof raw, text.data(), text.size()) == static_cast<int>(kSessionTokenBytes));
  int64_t time = 0;
  for (int i = 7; i >= 0; i--) time = static_cast<int64_t>((static_cast<uint64_t>(time) << 8) | raw[40 + i]);
  std::string remade = make_session_token(key, raw + 20, time);
  uint8_t again[96];
  CHECK(base64_decode(again, sizeof again, remade.data(), remade.size()) == static_cast<int>(kSessionTokenBytes));
  CHECK(memcmp(raw, again, kSessionTokenBytes) == 0);
  return 0;
}
