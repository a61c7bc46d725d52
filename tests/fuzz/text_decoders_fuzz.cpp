// Feeds arbitrary bytes to the text decoders that see outside input (request
// paths, keys typed by people, Base64 from peers and settings, version texts)
// and checks their promises: no access outside the buffers, round trips, and
// request paths that never climb out of their root.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/PathVector.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "platform/Unicode.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const char* text = raw.c_str();  // C-string view: ends at the first NUL
  const size_t text_len = strlen(text);

  // Base64: decode into a heap buffer of exactly the size the decoder asks for.
  {
    size_t room = size * 3 / 4;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
    int n = base64_decode(out.get(), room, raw.data(), size);
    CHECK(n <= static_cast<int>(room));
    if (n > 0) {
      size_t elen = 0;
      char* again = base64_encode(out.get(), static_cast<size_t>(n), &elen, false, false);
      std::unique_ptr<uint8_t[]> back(new uint8_t[elen]);
      CHECK(base64_decode(back.get(), elen, again, elen) == n);
      CHECK(memcmp(back.get(), out.get(), static_cast<size_t>(n)) == 0);
      free(again);
    }
    bool breaks = size && (data[0] & 1), url = size && (data[0] & 2);
    size_t elen = 0;
    char* enc = base64_encode(data, size, &elen, breaks, url);
    CHECK(strlen(enc) == elen);
    if (size) {
      std::unique_ptr<uint8_t[]> back(new uint8_t[elen]);
      CHECK(base64_decode(back.get(), elen, enc, elen) == static_cast<int>(size));
      CHECK(memcmp(back.get(), data, size) == 0);
    }
    free(enc);
  }

  // Base32: whatever decodes re-encodes and decodes to the same bytes.
  {
    Vector<uint8_t> bytes = base32_decode(text);
    qstring enc = base32_encode(bytes);
    Vector<uint8_t> back = base32_decode(enc.c_str());
    CHECK(back.size() == bytes.size());
    CHECK(bytes.empty() || memcmp(back.begin(), bytes.begin(), bytes.size()) == 0);
  }

  // Hexadecimal.
  {
    std::unique_ptr<uint8_t[]> out(new uint8_t[text_len / 2 + 1]);
    hex_to_bytes(out.get(), text, text_len, true);
    hex_to_bytes(out.get(), text, text_len, false);
    // A length beyond the text must stop at its NUL.
    hex_to_bytes(out.get(), text, (text_len + 2) & ~size_t(1), false);
  }

  // URL decoding and request paths.
  {
    char* copy = strdup(text);
    size_t n = url_decode(copy);
    CHECK(n <= text_len && strlen(copy) <= n);
    free(copy);
    qstring path;
    if (url_path_normalize(text, path)) {
      CHECK(path.empty() || path[0] != '/');
      PathVector parts(path);
      for (const qstring& p : parts.tokens) CHECK(!(p == "..") && !(p == "."));
      CHECK(path.find("//") == std::string::npos);
    } else {
      CHECK(path.empty());
    }
  }

  // Absolute paths normalise to "/"-rooted texts without "." or "..".
  {
    std::string abs = "/" + std::string(text);
    char* norm = normalize_path(abs.c_str());
    CHECK(norm && norm[0] == '/');
    PathVector parts{qstring(norm)};
    for (const qstring& p : parts.tokens) CHECK(!(p == "..") && !(p == "."));
    free(norm);
  }

  // Unicode text.
  {
    bool valid = is_valid_utf8(text);
    qstring nfc(ToPrecomposedUTF8(text));
    CHECK(qstring(ToPrecomposedUTF8(nfc)) == nfc);
    if (!valid) CHECK(nfc == text);
    int ab = string_compare_ci(text, nfc.c_str());
    int ba = string_compare_ci(nfc.c_str(), text);
    CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
  }

  // Numbers and versions.
  {
    int64_t v;
    uint64_t u;
    parse_int64(text, &v);
    parse_uint64(text, &u);
    parse_packed_version(text);
  }
  return 0;
}
