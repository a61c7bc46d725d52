// Request-channel message bytes (see RequestMessage.h).
#include "sync/RequestMessage.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/bencoding.h"

namespace {

// One deflate state per thread, reset for each message: the output is that
// of zlib's one-shot compress at the default level, without setting up the
// compressor's tables anew for every message.
struct Deflater {
  // Holds its state between messages on this thread, so each call needs only a reset and not a
  // fresh init.
  z_stream z;
  // Set only after deflateInit succeeded, so the destructor never ends a stream that was never set
  // up.
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

int deflate_whole(const uint8_t* bytes, size_t length, std::vector<uint8_t>* out, size_t* out_length) {
  // Each thread gets its own stream, so concurrent encoders never share zlib state.
  thread_local Deflater d;
  if (!d.ready) {
    memset(&d.z, 0, sizeof d.z);
    int err = deflateInit(&d.z, Z_DEFAULT_COMPRESSION);
    if (err != Z_OK) return err;
    d.ready = true;
  } else if (int err = deflateReset(&d.z); err != Z_OK) {
    return err;
  }
  // The bound lets one Z_FINISH call finish the stream. Sizes above 32 bits are refused because
  // avail_in and avail_out are 32-bit fields.
  uLong bound = deflateBound(&d.z, length);
  if (bound > UINT32_MAX || length > UINT32_MAX) return Z_BUF_ERROR;
  out->resize(bound);
  d.z.next_in = const_cast<Bytef*>(bytes);
  d.z.avail_in = static_cast<uInt>(length);
  d.z.next_out = out->data();
  d.z.avail_out = static_cast<uInt>(bound);
  int err = deflate(&d.z, Z_FINISH);
  // After Z_FINISH, Z_OK means output room ran out before the stream ended, so it is reported as a
  // buffer error.
  if (err != Z_STREAM_END) return err == Z_OK ? Z_BUF_ERROR : err;
  *out_length = d.z.total_out;
  return Z_OK;
}

}  // namespace

std::vector<uint8_t> EncodeRequestMessage(const BencEntity& message, uint32_t remote_version, int* compress_error) {
  *compress_error = 0;
  size_t plain_length = 0;
  char* plain = message.serialize(&plain_length);
  std::vector<uint8_t> out;
  if (!plain) return out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(plain);
  // Tunnel messages are checked on the plain bytes, before any compression, so they stay readable
  // by prefix.
  bool tunnel = IsTunnelAccept(p, plain_length) || IsTunnelConnect(p, plain_length);
  // The check is strictly greater: a peer at exactly 1.4.26 gets plain bytes.
  if (remote_version > kCompressedMessagesAfter && !tunnel) {
    size_t packed_length = 0;
    int err = deflate_whole(reinterpret_cast<const uint8_t*>(plain), plain_length, &out, &packed_length);
    // A compressed form that is no shorter is dropped. The plain bytes go out with compress_error
    // left at 0, since that is not a failure.
    if (err == Z_OK && packed_length < plain_length) {
      out.resize(packed_length);
      free(plain);
      return out;
    }
    if (err != Z_OK) *compress_error = err;
  }
  out.assign(plain, plain + plain_length);
  free(plain);
  return out;
}

bool IsCompressedPayload(const uint8_t* bytes, size_t length) {
  return length >= 3 && bytes[0] == 0x78 && bytes[1] == 0x9C;
}

int InflateRequestPayload(const uint8_t* bytes, size_t length, size_t cap, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
  z.next_in = const_cast<Bytef*>(bytes);
  // Input past 4 GiB is cut to what avail_in can hold; that tail is never read.
  z.avail_in = static_cast<uInt>(std::min<size_t>(length, UINT32_MAX));
  // One byte of room beyond the cap tells a result of exactly the cap from
  // a larger one.
  const size_t limit = cap + 1;
  size_t produced = 0;
  int result = Z_OK;
  for (;;) {
    // The buffer grows only once it is full. It doubles from 64 KiB up to cap+1. For example, cap
    // 100000 gives 65536 then 100001; a full 100001 then fails.
    if (produced == out->size()) {
      if (out->size() >= limit) {
        result = Z_BUF_ERROR;
        break;
      }
      out->resize(std::min(limit, std::max<size_t>(out->size() * 2, 65536)));
    }
    z.next_out = out->data() + produced;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out->size() - produced, UINT32_MAX));
    int r = inflate(&z, Z_NO_FLUSH);
    // The count is taken from the pointer, since zlib may have written part of the window even on
    // error.
    produced = static_cast<size_t>(z.next_out - out->data());
    if (r == Z_STREAM_END) break;
    if (r == Z_OK) continue;
    // With room to write, no progress means the input ended before the
    // stream did.
    result = r == Z_BUF_ERROR ? Z_DATA_ERROR : r;
    break;
  }
  inflateEnd(&z);
  // A stream that ends having filled the extra byte was larger than the cap.
  if (result == Z_OK && produced > cap) result = Z_BUF_ERROR;
  // On any failure the output is emptied, so partial inflated bytes are never used.
  out->resize(result == Z_OK ? produced : 0);
  return result;
}

bool IsTunnelConnect(const uint8_t* bytes, size_t length) {
  static const char kPrefix[] = "d1:m14:tunnel_connect";
  // Compares 21 bytes: the prefix without its terminating zero.
  return length >= 21 && memcmp(bytes, kPrefix, 21) == 0;
}

bool IsTunnelAccept(const uint8_t* bytes, size_t length) {
  static const char kPrefix[] = "d1:m13:tunnel_accept";
  return length >= 20 && memcmp(bytes, kPrefix, 20) == 0;
}

void ReadRequestMessage(const uint8_t* bytes, size_t length, size_t cap, ReadRequestPayload* out) {
  out->error = 0;
  out->tunnel_accept = false;
  // A plain payload is pointed to, not copied, so the caller's bytes must outlive `out`.
  out->bytes = bytes;
  out->length = length;
  out->inflated.clear();
  if (IsCompressedPayload(bytes, length)) {
    out->error = InflateRequestPayload(bytes, length, cap, &out->inflated);
    if (out->error) {
      out->bytes = nullptr;
      out->length = 0;
      return;
    }
    out->bytes = out->inflated.data();
    out->length = out->inflated.size();
  }
  // The tunnel check runs on the inflated bytes when the payload was compressed.
  out->tunnel_accept = IsTunnelAccept(out->bytes, out->length);
}

bool ParseRequestBody(BencInplaceBuffer& body, BencEntity* out) {
  out->free();
  // An empty body leaves `out` freed (type none) and counts as success.
  if (body.size() == 0) return true;
  if (!out->parse_inplace(body) || !out->is_dict()) {
    // A body that parses to a non-dictionary is freed too, so `out` never holds a partial value.
    out->free();
    return false;
  }
  return true;
}
