// What a request channel makes of a peer's framed messages: each payload is
// inflated when it looks compressed (never beyond the cap, checked against
// zlib's own one-shot inflate), taken as a tunnel acceptance after which no
// frame is read, and parsed into what its user would receive. Input: one
// byte choosing the cap, then frames of a 4-byte big-endian length and the
// payload.
// fuzz-max-len: 65536
// fuzz-runs: 4000
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/bencoding.h"
#include "sync/RequestMessage.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

// zlib's own answer with an output buffer of exactly the cap.
int reference_inflate(const uint8_t* bytes, size_t length, size_t cap, std::vector<uint8_t>* out) {
  out->assign(cap ? cap : 1, 0);
  uLongf n = cap;
  int r = uncompress(out->data(), &n, bytes, length);
  out->resize(r == Z_OK ? n : 0);
  return r;
}

void read_one(const uint8_t* payload, size_t length, size_t cap, bool* stop) {
  ReadRequestPayload read;
  ReadRequestMessage(payload, length, cap, &read);
  bool compressed = IsCompressedPayload(payload, length);
  CHECK(compressed == (length >= 3 && payload[0] == 0x78 && payload[1] == 0x9C));
  if (!compressed) {
    CHECK(read.error == 0 && read.bytes == payload && read.length == length);
  } else {
    std::vector<uint8_t> expect;
    int r = reference_inflate(payload, length, cap, &expect);
    CHECK((read.error == 0) == (r == Z_OK));
    if (read.error) {
      CHECK(read.bytes == nullptr && read.length == 0);
      // The channel closes: nothing more is read from it.
      *stop = true;
      return;
    }
    CHECK(read.length <= cap);
    CHECK(read.length == expect.size() && memcmp(read.bytes, expect.data(), read.length) == 0);
  }
  CHECK(read.tunnel_accept == (read.length >= 20 && memcmp(read.bytes, "d1:m13:tunnel_accept", 20) == 0));
  if (read.tunnel_accept) *stop = true;
  // An inflated nothing is dropped; anything else is offered to the user.
  if (compressed && read.length == 0) return;
  BencInplaceBuffer body(read.bytes, read.length);
  BencEntity message;
  if (ParseRequestBody(body, &message)) {
    CHECK(message.is_dict() || (read.length == 0 && message.type() == BENC_NONE));
    if (message.is_dict()) {
      char* json = message.to_json();
      CHECK(json);
      free(json);
    }
  } else {
    CHECK(message.type() == BENC_NONE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kCaps[] = {0, 1, 20, 100, 4096, 1 << 20};
  size_t cap = kCaps[data[0] % (sizeof kCaps / sizeof kCaps[0])];
  size_t at = 1;
  bool stop = false;
  while (!stop && size - at >= 4) {
    uint32_t n = uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    // An empty frame is a keep-alive; a frame longer than what is left
    // waits for bytes that never come.
    if (n == 0) continue;
    if (n > size - at) break;
    read_one(data + at, n, cap, &stop);
    at += n;
  }
  return 0;
}
