// The bytes of one request-channel message on the wire: a bencoded
// dictionary, deflated (zlib) for peers new enough to read compressed
// messages when that makes it shorter. A compressed message carries no flag;
// the receiver knows it by its first two bytes. Inflating stops at a cap, so
// a small message cannot unpack into more memory than a framed message may
// take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BencEntity;
class BencInplaceBuffer;

// Peers of a version above this one (1.4.26) read compressed messages.
constexpr uint32_t kCompressedMessagesAfter = 0x0104001A;

// The bencoded message for a peer of `remote_version`, compressed when the
// peer reads that and the compressed form is strictly shorter. The two
// tunnel set-up messages ("tunnel_connect", "tunnel_accept") always go
// plain: the far side must see where the framing ends. A failed compression
// leaves the plain form and its zlib code in *compress_error (0 otherwise).
std::vector<uint8_t> EncodeRequestMessage(const BencEntity& message, uint32_t remote_version, int* compress_error);

// A payload of at least 3 bytes that begins 0x78 0x9C (a zlib stream with
// the default settings).
bool IsCompressedPayload(const uint8_t* bytes, size_t length);

// Inflates a compressed payload into `out` (replaced), in one pass, at most
// `cap` bytes. 0 (Z_OK), or the zlib code of the failure: a corrupt or
// truncated stream (Z_DATA_ERROR), or a result larger than the cap
// (Z_BUF_ERROR).
int InflateRequestPayload(const uint8_t* bytes, size_t length, size_t cap, std::vector<uint8_t>* out);

// The message opens a tunnel: "d1:m14:tunnel_connect" starts it.
bool IsTunnelConnect(const uint8_t* bytes, size_t length);
// The message accepts a tunnel: "d1:m13:tunnel_accept" starts it. The bytes
// after it on the connection belong to the tunnel, not to this framing.
bool IsTunnelAccept(const uint8_t* bytes, size_t length);

// What a received payload comes to once read.
struct ReadRequestPayload {
  int error = 0;               // zlib code: the payload could not be inflated
  bool tunnel_accept = false;  // no framed message follows this one
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  std::vector<uint8_t> inflated;  // holds the bytes of a compressed payload
};
// Inflates a compressed payload (up to `cap`) and recognises the tunnel
// acceptance; `bytes` points into the payload or into `inflated`.
void ReadRequestMessage(const uint8_t* bytes, size_t length, size_t cap, ReadRequestPayload* out);

// The message a received body gives its user: a dictionary, or none (type
// none) for an empty body, the end of the stream. False for a body that is
// not a bencoded dictionary; a peer's such body never reaches the user.
// The message borrows its strings from `body`.
bool ParseRequestBody(BencInplaceBuffer& body, BencEntity* out);
