// Request messages on the wire: which messages and peers get compressed
// messages, which payloads are taken for compressed ones, and what inflating
// answers at and beyond the size limit.
#include "sync/RequestMessage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/bencoding.h"

namespace {

// Builds a one-key dictionary with the message name under "m"; with a long value, the same
// dictionary doubles as compressible text.
BencEntity dict_with(const std::string& value) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", value.data(), static_cast<int64_t>(value.size()));
  return d;
}

// The serialized buffer is copied with its explicit length, so embedded zero bytes survive, and is
// then released with free so the returned string owns its bytes.
std::string bencoded(const BencEntity& d) {
  size_t n = 0;
  char* p = d.serialize(&n);
  std::string s(p, n);
  free(p);
  return s;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// compressBound gives the worst-case size, compress writes the real size back into n, and the
// vector is cut to it; the result is zlib format, which EncodeRequestMessage must match byte for
// byte.
std::vector<uint8_t> deflated(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size()), Z_OK);
  out.resize(n);
  return out;
}

}  // namespace

// Tunnel set-up messages never: the far side must see where framing ends.
TEST(RequestMessage, PeersAboveTheThresholdGetShorterCompressedMessages) {
  // Ten thousand repeated characters shrink far below their bencoded size, so every case allowed
  // to compress also gets shorter.
  const std::string long_text(10000, 'a');
  struct Case {
    const char* name;
    uint32_t version;
    std::string m;
    std::string padding;
    bool compressed;
  } cases[] = {
      {"at the threshold", 0x0104001A, long_text, "", false},
      {"one build above", 0x0104001B, long_text, "", true},
      {"a newer major version", 0x02030007, long_text, "", true},
      {"above, but it does not shrink", 0x0104001B, "x", "", false},
      {"unknown version", 0, long_text, "", false},
      {"tunnel_connect", 0x0104001B, "tunnel_connect", long_text, false},
      {"tunnel_accept", 0x0104001B, "tunnel_accept", long_text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity d = dict_with(c.m);
    // Padding goes under its own key "p", so the tunnel messages keep their name in "m" but are
    // long enough that compression would pay; they must still come out plain.
    if (!c.padding.empty()) d.set_string("p", c.padding.data(), int64_t(c.padding.size()));
    int err = -1;
    std::vector<uint8_t> wire = EncodeRequestMessage(d, c.version, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(IsCompressedPayload(wire.data(), wire.size()), c.compressed);
    if (!c.compressed) {
      // Plain output is exactly the bencoding, with nothing added in front.
      EXPECT_EQ(wire, bytes(bencoded(d)));
      continue;
    }
    EXPECT_LT(wire.size(), bencoded(d).size());
    // Exactly zlib's one-shot compress at the default level, also for a
    // message after another one.
    EXPECT_EQ(wire, deflated(bencoded(d)));
    // Encoding the same dictionary a second time must give identical bytes, so no compression
    // state carries over from one message to the next.
    EXPECT_EQ(EncodeRequestMessage(d, c.version, &err), wire);
    ReadRequestPayload read;
    // A cap of 1 << 20 bytes is far above the 10000-byte text, so only a real inflate error could
    // fail here.
    ReadRequestMessage(wire.data(), wire.size(), 1 << 20, &read);
    ASSERT_EQ(read.error, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.bytes), read.length), bencoded(d));
  }
}

TEST(RequestMessage, WhatIsInflatedAndWhatInflatingAnswers) {
  // 5000 bytes set the cap cases: a cap of 5000 fits exactly, while 4999 is one byte short and
  // gives Z_BUF_ERROR with an empty result.
  const std::string text(5000, 'z');
  std::vector<uint8_t> good = deflated(text);
  std::vector<uint8_t> corrupt = good;
  // XOR with 0x55 on the middle byte damages the deflate data but leaves the two-byte zlib header
  // intact, so the payload is still taken as compressed and inflating fails.
  corrupt[good.size() / 2] ^= 0x55;
  // Dropping the last three bytes cuts into the stream's trailing checksum, and the expected
  // answer is an error, not a partial text.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t cap;
    int error;           // 0: read
    const char* result;  // null: the payload as it came
  } cases[] = {
      {"only the zlib prefix", {0x78, 0x9C}, 1 << 20, 0, nullptr},
      {"prefix and one byte", {0x78, 0x9C, 0x03}, 1 << 20, Z_DATA_ERROR, ""},
      {"plain bencode", bytes("d1:m1:xe"), 1 << 20, 0, nullptr},
      {"a whole stream", good, 1 << 20, 0, text.c_str()},
      {"exactly the cap", good, text.size(), 0, text.c_str()},
      {"one byte over the cap", good, text.size() - 1, Z_BUF_ERROR, ""},
      {"corrupt", corrupt, 1 << 20, Z_DATA_ERROR, ""},
      {"truncated", truncated, 1 << 20, Z_DATA_ERROR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRequestPayload read;
    // read.bytes and read.length point at the payload itself for plain input, or at the inflated
    // text; each error row expects an empty result.
    ReadRequestMessage(c.payload.data(), c.payload.size(), c.cap, &read);
    EXPECT_EQ(read.error, c.error);
    std::string got(reinterpret_cast<const char*>(read.bytes), read.length);
    if (!c.result)
      EXPECT_EQ(got, std::string(c.payload.begin(), c.payload.end()));
    else
      EXPECT_EQ(got, c.result);
  }
}

// The message name is recognised after inflating too; "prefix cut short" keeps 19 bytes, while
// "d", "1:m", "13:" and the 13-letter name take 20, so the name lacks its last letter.
TEST(RequestMessage, TunnelAcceptanceIsKnownPlainOrCompressed) {
  BencEntity accept = dict_with("tunnel_accept");
  accept.set_string("v", "2.3.7");
  const std::string plain = bencoded(accept);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool tunnel;
  } cases[] = {
      {"plain", bytes(plain), true},
      {"compressed", deflated(plain), true},
      {"tunnel_connect", bytes(bencoded(dict_with("tunnel_connect"))), false},
      {"prefix cut short", bytes(plain.substr(0, 19)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRequestPayload read;
    ReadRequestMessage(c.payload.data(), c.payload.size(), 1 << 20, &read);
    EXPECT_EQ(read.tunnel_accept, c.tunnel);
  }
}
