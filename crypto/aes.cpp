// AES-128 modes built on the platform's one-call cipher: counter mode with a
// little-endian byte-offset counter, CBC in place, PKCS#7 padding.
#include "crypto/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "foundation/ByteUtil.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "platform/CommonCrypto.h"

namespace {

// The AES block size in bytes. Every length and offset in this file is checked against or counted
// in these blocks.
const size_t kBlock = 16;

// One cipher call over whole blocks; a null IV selects ECB, otherwise CBC.
bool aes_call(CCOperation op, const uint8_t key[16], const uint8_t* iv, const uint8_t* in, size_t length,
              uint8_t* out) {
  size_t moved = 0;
  // The output room equals the input length because no padding option is passed, so the result has
  // exactly the input's length. That lets callers pass one buffer as both input and output.
  CCCryptorStatus st = CCCrypt(op, kCCAlgorithmAES128, iv ? 0 : kCCOptionECBMode, key, kCCKeySizeAES128, iv, in, length,
                               out, length, &moved);
  if (st != kCCSuccess) {
    log_crypto_failure();
    log_error("AES: cipher call failed (%d)", st);
  }
  return st == kCCSuccess;
}

// Makes the IV vector exactly one block long (zero bytes added when short).
void normalise_iv(Vector<uint8_t>& iv) {
  // Extra IV bytes are dropped by shortening the count. For example, a 20-byte IV keeps its first
  // 16 bytes, and a 10-byte IV gets 6 zero bytes appended.
  if (iv.size() > int64_t(kBlock)) iv.count = kBlock;
  while (iv.size() < int64_t(kBlock)) iv.push_back(0);
}

}  // namespace

void AesInitContext(AesContext* ctx) {
  memset(ctx->key, 0, sizeof(ctx->key));
  ctx->keyed = nullptr;
}

// The key is wiped so that it does not linger in freed or stack memory.
void AesFreeContext(AesContext* ctx) {
  // Resetting keyed to null lets a later AesSetKey start from no cipher.
  OPENSSL_cleanse(ctx->key, sizeof(ctx->key));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx->keyed));
  ctx->keyed = nullptr;
}

// The raw key is stored even when the keyed cipher is built, because AesEcbEncrypt falls back to
// the one-call cipher with these bytes. An existing keyed context is re-keyed rather than
// replaced, so AesSetKey can be called again on the same context.
bool AesSetKey(AesContext* ctx, const uint8_t key[16]) {
  memcpy(ctx->key, key, sizeof(ctx->key));
  auto* evp = static_cast<EVP_CIPHER_CTX*>(ctx->keyed);
  if (!evp) evp = EVP_CIPHER_CTX_new();
  ctx->keyed = evp;
  // Without a keyed cipher every call goes through the one-call cipher.
  if (evp && (EVP_EncryptInit_ex2(evp, EVP_aes_128_ecb(), key, nullptr, nullptr) != 1 ||
              EVP_CIPHER_CTX_set_padding(evp, 0) != 1)) {
    EVP_CIPHER_CTX_free(evp);
    ctx->keyed = nullptr;
  }
  return true;
}

bool AesEcbEncrypt(const AesContext* ctx, const uint8_t* in, size_t in_length, uint8_t* out, size_t* out_length) {
  auto* evp = static_cast<EVP_CIPHER_CTX*>(ctx->keyed);
  // The keyed path needs whole blocks, enough room in `out`, and fewer than 2^30 bytes so the int
  // cast cannot overflow. Any other case goes to the one-call cipher, which reports its own
  // status.
  if (evp && in_length % kBlock == 0 && in_length <= *out_length && in_length < (size_t(1) << 30)) {
    int n = 0;
    bool ok = EVP_EncryptUpdate(evp, out, &n, in, int(in_length)) == 1;
    *out_length = ok ? size_t(n) : 0;
    // With padding off, ECB emits exactly one output block per input block, so a shorter count
    // counts as failure.
    return ok && size_t(n) == in_length;
  }
  size_t moved = 0;
  CCCryptorStatus st = CCCrypt(kCCEncrypt, kCCAlgorithmAES128, kCCOptionECBMode, ctx->key, kCCKeySizeAES128, nullptr,
                               in, in_length, out, *out_length, &moved);
  *out_length = moved;
  if (st != kCCSuccess) log_crypto_failure();
  return st == kCCSuccess;
}

bool AesCtrKeystream(const AesContext* ctx, uint64_t offset, const uint8_t iv[16], uint8_t* out, size_t blocks) {
  // Only the low 8 bytes form the counter, read little-endian. The high 8 bytes are copied as they
  // are. Because the counter is XOR-ed rather than added, it never carries into the high half. For
  // example, offset 32 with k = 1 gives iv_low ^ 48.
  const uint64_t iv_low = load_le64(iv);
  uint64_t iv_high;
  memcpy(&iv_high, iv + 8, 8);
  for (size_t k = 0; k < blocks; k++) {
    uint8_t* counter = out + k * kBlock;
    store_le64(counter, iv_low ^ (offset + kBlock * k));
    memcpy(counter + 8, &iv_high, 8);
  }
  size_t length = blocks * kBlock;
  size_t written = length;
  // All counter blocks are encrypted in place in `out` with one ECB call.
  if (!AesEcbEncrypt(ctx, out, length, out, &written) || written != length) {
    log_error("AES: keystream cipher call failed");
    return false;
  }
  return true;
}

bool AesCtrXor(uint8_t* data, size_t length, const uint8_t key[16], uint64_t offset, const uint8_t iv[16]) {
  qv_assert(offset % kBlock == 0);
  // An empty input still makes one block, so a failing cipher is reported.
  size_t blocks = length / kBlock + ((length % kBlock != 0 || length < kBlock) ? 1 : 0);

  // The keystream is made in runs of at most 1 MiB: one cipher call per run.
  const size_t max_run = (size_t(1) << 20) / kBlock;
  size_t run = blocks < max_run ? blocks : max_run;
  uint8_t stack_buf[64 * kBlock];
  uint8_t* stream = stack_buf;
  // The stack buffer holds 64 blocks (1 KiB). Longer runs allocate run * 16 bytes, up to 1 MiB.
  if (run > 64) {
    stream = static_cast<uint8_t*>(malloc(run * kBlock));
    if (!stream) {
      log_error("AES: no memory for %Lu keystream bytes", uint64_t(run * kBlock));
      return false;
    }
  }

  AesContext ctx;
  // The result is not checked because AesSetKey returns true in every case. Without a keyed
  // cipher, the ECB call uses the stored key instead.
  AesSetKey(&ctx, key);
  bool ok = true;
  size_t done = 0;  // blocks
  while (done < blocks && ok) {
    size_t n = blocks - done < run ? blocks - done : run;
    // Each run's offset advances 16 bytes per finished block, so the runs join into the same
    // keystream a single call would make.
    ok = AesCtrKeystream(&ctx, offset + kBlock * done, iv, stream, n);
    if (ok) {
      size_t start = done * kBlock;
      // The last run is cut off at `length`, so keystream bytes past the data are never applied.
      // An empty input changes nothing.
      size_t end = start + n * kBlock < length ? start + n * kBlock : length;
      for (size_t i = start; i < end; i++) data[i] ^= stream[i - start];
    }
    done += n;
  }
  AesFreeContext(&ctx);
  if (stream != stack_buf) free(stream);
  return ok;
}

bool AesCbcEncrypt(uint8_t* data, size_t length, const uint8_t key[16], uint8_t iv[16]) {
  if (length % kBlock != 0) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // An empty buffer leaves the IV unchanged.
  if (length == 0) return true;
  if (!aes_call(kCCEncrypt, key, iv, data, length, data)) return false;
  // The last ciphertext block becomes the IV, so a following call continues the same CBC chain.
  memcpy(iv, data + length - kBlock, kBlock);
  return true;
}

bool AesCbcEncryptBuffer(Vector<uint8_t>& buffer, const uint8_t key[16], Vector<uint8_t>& iv) {
  normalise_iv(iv);
  return AesCbcEncrypt(buffer.begin(), static_cast<size_t>(buffer.size()), key, iv.begin());
}

bool AesCbcDecrypt(Vector<uint8_t>& buffer, const uint8_t key[16], Vector<uint8_t>& iv) {
  size_t length = static_cast<size_t>(buffer.size());
  if (length % kBlock != 0) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  normalise_iv(iv);
  if (length == 0) return true;
  uint8_t last[kBlock];
  // The last ciphertext block is saved before in-place decryption overwrites it. It then becomes
  // the next IV, which chains successive calls just as encryption does.
  memcpy(last, buffer.begin() + length - kBlock, kBlock);
  if (!aes_call(kCCDecrypt, key, iv.begin(), buffer.begin(), length, buffer.begin())) return false;
  memcpy(iv.begin(), last, kBlock);
  return true;
}

bool AesPad(Vector<uint8_t>& buffer) {
  // For example, 20 bytes gives p = 12, and 32 bytes gives p = 16, a whole extra block.
  uint8_t p = static_cast<uint8_t>(kBlock - static_cast<size_t>(buffer.size()) % kBlock);
  uint8_t* tail = buffer.append_uninit(p);
  memset(tail, p, p);
  return true;
}

bool AesUnpad(Vector<uint8_t>& buffer) {
  int64_t length = buffer.size();
  if (length < int64_t(kBlock)) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  const uint8_t* b = buffer.begin();
  uint8_t p = b[length - 1];
  bool ok = p >= 1 && p <= kBlock;
  // Every padding byte is compared, without an early exit.
  uint8_t diff = 0;
  // The loop runs only when p is between 1 and 16. With at least 16 bytes present, b[length - i]
  // stays inside the buffer.
  for (size_t i = 1; ok && i <= p; i++) diff |= static_cast<uint8_t>(b[length - i] ^ p);
  if (!ok || diff != 0) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // For example, a buffer ending in three bytes of value 3 loses those three bytes.
  buffer.count = length - p;
  return true;
}
