// The digest, cipher and random-byte calls the core makes (SHA-1, SHA-256,
// one-shot AES in ECB or CBC mode, system random bytes), with the names and
// result codes the calling code expects, carried out by OpenSSL's EVP layer.
#pragma once

#include <cstddef>
#include <cstdint>

#define CC_SHA1_DIGEST_LENGTH 20
#define CC_SHA256_DIGEST_LENGTH 32
#define CC_SHA1_BLOCK_BYTES 64
#define CC_SHA256_BLOCK_BYTES 64

struct CCDigestState;  // one EVP digest context

// A digest context. Starts empty; the first Init makes the EVP context, later
// Inits reuse it. Copies carry the running state (an independent context).
struct CCDigestCtx {
  CCDigestState* state = nullptr;

  CCDigestCtx() = default;
  CCDigestCtx(const CCDigestCtx& o);
  CCDigestCtx& operator=(const CCDigestCtx& o);
  CCDigestCtx(CCDigestCtx&& o) noexcept : state(o.state) { o.state = nullptr; }
  CCDigestCtx& operator=(CCDigestCtx&& o) noexcept;
  ~CCDigestCtx();
};

struct CC_SHA1_CTX : CCDigestCtx {};
struct CC_SHA256_CTX : CCDigestCtx {};

// Init/Update/Final answer 1 on success and 0 when the digest library fails
// (CCLastFailure says why). Final leaves the context to be initialised again.
int CC_SHA1_Init(CC_SHA1_CTX* c);
int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, size_t len);
int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c);
int CC_SHA256_Init(CC_SHA256_CTX* c);
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, size_t len);
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c);

// One-shot digests: return md, or null when the digest library fails.
unsigned char* CC_SHA1(const void* data, size_t len, unsigned char* md);
unsigned char* CC_SHA256(const void* data, size_t len, unsigned char* md);

// ---------------------------------------------------------------------------
// One-call symmetric cipher. Only AES is offered (key of 16, 24 or 32 bytes),
// in CBC mode (the default, IV of 16 bytes, null = zeros) or ECB mode, with
// or without PKCS#7 padding. Input and output may be the same buffer.

typedef int32_t CCCryptorStatus;
enum {
  kCCSuccess = 0,
  kCCParamError = -4300,
  kCCBufferTooSmall = -4301,
  kCCMemoryFailure = -4302,
  kCCAlignmentError = -4303,
  kCCDecodeError = -4304,
  kCCUnimplemented = -4305,
};

typedef uint32_t CCOperation;
enum { kCCEncrypt = 0, kCCDecrypt = 1 };

typedef uint32_t CCAlgorithm;
enum { kCCAlgorithmAES128 = 0, kCCAlgorithmAES = 0 };

typedef uint32_t CCOptions;
enum { kCCOptionPKCS7Padding = 0x0001, kCCOptionECBMode = 0x0002 };

enum { kCCKeySizeAES128 = 16, kCCKeySizeAES192 = 24, kCCKeySizeAES256 = 32 };
enum { kCCBlockSizeAES128 = 16 };

// Without padding the input must be a whole number of blocks
// (kCCAlignmentError otherwise). `dataOutMoved` (may be null) receives the
// bytes written; when the output does not fit, kCCBufferTooSmall and the
// bytes needed.
CCCryptorStatus CCCrypt(CCOperation op, CCAlgorithm alg, CCOptions options, const void* key, size_t keyLength,
                        const void* iv, const void* dataIn, size_t dataInLength, void* dataOut, size_t dataOutAvailable,
                        size_t* dataOutMoved);

// Fills `bytes` from the operating system's random source; kCCSuccess, or
// kCCUnimplemented when the source fails.
CCCryptorStatus CCRandomGenerateBytes(void* bytes, size_t count);

// Why the last call above failed on this thread, as the text of a log line
// ("OpenSSL: SHA1 init failed: ...", "random source failed: errno 5"), or ""
// when no failure was recorded since the last TakeCCFailure. This layer logs
// nothing; a caller that sees a failure logs this text. A wrong padding on
// decryption is the caller's data and records nothing.
const char* CCLastFailure();
// Clears the recorded failure.
void TakeCCFailure();
