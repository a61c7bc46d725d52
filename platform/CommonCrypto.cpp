// The digest, cipher and random-byte calls of CommonCrypto.h over OpenSSL EVP
// and the system random source. Algorithms are fetched from OpenSSL once per
// process so that a context set-up costs no provider look-up.
#include "platform/CommonCrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/OsRandom.h"

namespace {

// CCDigestState is only a tag type: the pointer a context holds is really an EVP_MD_CTX, and it is
// cast back here for each EVP call.
EVP_MD_CTX* md_ctx(const CCDigestCtx* c) { return reinterpret_cast<EVP_MD_CTX*>(c->state); }

// One buffer per thread, so a failure on one thread never overwrites another thread's text. Thread
// storage starts zeroed, so CCLastFailure answers "" until something fails. 320 bytes holds the
// 256-byte OpenSSL text plus the prefix and the step name.
thread_local char t_failure[320];

// Keeps the reason of a failed OpenSSL step for CCLastFailure.
void record_openssl_failure(const char* what) {
  // Only the first queued error is put into words; clearing the queue afterwards keeps a later
  // failure from reporting a reason left over from this one.
  unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  snprintf(t_failure, sizeof t_failure, "OpenSSL: %s failed: %s", what, text);
}

const EVP_MD* sha1_md() {
  // A function-local static is fetched once, on first use. A failed fetch stays null for the whole
  // process, so every later Init fails through the !md check.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

int digest_init(CCDigestCtx* c, const EVP_MD* md, const char* name) {
  // The EVP context is allocated only on the first Init. Later Inits reset the same context, so a
  // context reused for many digests allocates once.
  if (!c->state) c->state = reinterpret_cast<CCDigestState*>(EVP_MD_CTX_new());
  if (!c->state || !md || EVP_DigestInit_ex(md_ctx(c), md, nullptr) != 1) {
    record_openssl_failure(name);
    return 0;
  }
  return 1;
}

int digest_update(CCDigestCtx* c, const void* data, size_t len, const char* name) {
  // An empty update answers success without touching the context, so it reports no failure even
  // before Init.
  if (len == 0) return 1;
  if (!c->state || EVP_DigestUpdate(md_ctx(c), data, len) != 1) {
    record_openssl_failure(name);
    return 0;
  }
  return 1;
}

int digest_final(unsigned char* md, CCDigestCtx* c, const char* name) {
  // The digest length OpenSSL writes is not passed back: the caller sizes md from
  // CC_SHA1_DIGEST_LENGTH or CC_SHA256_DIGEST_LENGTH.
  unsigned int n = 0;
  if (!c->state || EVP_DigestFinal_ex(md_ctx(c), md, &n) != 1) {
    record_openssl_failure(name);
    return 0;
  }
  return 1;
}

unsigned char* digest_once(const EVP_MD* md, const void* data, size_t len, unsigned char* out, const char* name) {
  // EVP_Digest makes and frees its own context, so a one-shot digest shares no state with the
  // Init/Update/Final calls.
  if (!md || EVP_Digest(data, len, out, nullptr, md, nullptr) != 1) {
    record_openssl_failure(name);
    return nullptr;
  }
  return out;
}

}  // namespace

// The default member initializer has already set state to null, so the assignment allocates a
// fresh context and copies into it.
CCDigestCtx::CCDigestCtx(const CCDigestCtx& o) { *this = o; }

CCDigestCtx& CCDigestCtx::operator=(const CCDigestCtx& o) {
  if (this == &o) return *this;
  // Copying an empty context empties this one, freeing its EVP context.
  if (!o.state) {
    EVP_MD_CTX_free(md_ctx(this));
    state = nullptr;
    return *this;
  }
  if (!state) state = reinterpret_cast<CCDigestState*>(EVP_MD_CTX_new());
  // On a failed copy the reason is recorded, but the assignment still returns normally and this
  // context keeps what it held.
  if (!state || EVP_MD_CTX_copy_ex(md_ctx(this), md_ctx(&o)) != 1) record_openssl_failure("digest copy");
  return *this;
}

CCDigestCtx& CCDigestCtx::operator=(CCDigestCtx&& o) noexcept {
  if (this != &o) {
    // Frees this context's own EVP context, then takes the source's pointer; the emptied source
    // frees nothing when it is destroyed.
    EVP_MD_CTX_free(md_ctx(this));
    state = o.state;
    o.state = nullptr;
  }
  return *this;
}

CCDigestCtx::~CCDigestCtx() { EVP_MD_CTX_free(md_ctx(this)); }

int CC_SHA1_Init(CC_SHA1_CTX* c) { return digest_init(c, sha1_md(), "SHA1 init"); }
int CC_SHA1_Update(CC_SHA1_CTX* c, const void* data, size_t len) { return digest_update(c, data, len, "SHA1 update"); }
int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* c) { return digest_final(md, c, "SHA1 final"); }

int CC_SHA256_Init(CC_SHA256_CTX* c) { return digest_init(c, sha256_md(), "SHA256 init"); }
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, size_t len) {
  return digest_update(c, data, len, "SHA256 update");
}
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c) { return digest_final(md, c, "SHA256 final"); }

unsigned char* CC_SHA1(const void* data, size_t len, unsigned char* md) {
  return digest_once(sha1_md(), data, len, md, "SHA1");
}
unsigned char* CC_SHA256(const void* data, size_t len, unsigned char* md) {
  return digest_once(sha256_md(), data, len, md, "SHA256");
}

// ---------------------------------------------------------------------------

namespace {

// Rows are CBC and ECB, columns are the 16, 24 and 32-byte keys. CCCrypt has already rejected
// other lengths, so the fallback column 2 means 32. Example: keyLength 24 with ecb false gives
// table[0][1], AES-192-CBC.
const EVP_CIPHER* aes_cipher(size_t key_length, bool ecb) {
  static const EVP_CIPHER* table[2][3] = {
      {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)},
      {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
  };
  int k = key_length == kCCKeySizeAES128 ? 0 : key_length == kCCKeySizeAES192 ? 1 : 2;
  return table[ecb ? 1 : 0][k];
}

// Frees the cipher context on every return of CCCrypt; a failed allocation leaves ctx null, which
// the init check catches.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

CCCryptorStatus CCCrypt(CCOperation op, CCAlgorithm alg, CCOptions options, const void* key, size_t keyLength,
                        const void* iv, const void* dataIn, size_t dataInLength, void* dataOut, size_t dataOutAvailable,
                        size_t* dataOutMoved) {
  const size_t block = kCCBlockSizeAES128;
  // Zeroed first, so every early error except kCCBufferTooSmall leaves zero bytes reported.
  if (dataOutMoved) *dataOutMoved = 0;
  // Only the padding and ECB bits are accepted. Null input or output is allowed only when the
  // input length is zero.
  if (alg != kCCAlgorithmAES || (op != kCCEncrypt && op != kCCDecrypt) || !key ||
      (keyLength != kCCKeySizeAES128 && keyLength != kCCKeySizeAES192 && keyLength != kCCKeySizeAES256) ||
      (dataInLength && (!dataIn || !dataOut)) || (options & ~(CCOptions)(kCCOptionPKCS7Padding | kCCOptionECBMode)))
    return kCCParamError;
  const bool pad = (options & kCCOptionPKCS7Padding) != 0;
  const bool ecb = (options & kCCOptionECBMode) != 0;
  const bool encrypt = op == kCCEncrypt;
  // Example: 20 bytes without padding is an alignment error. Decryption with padding needs at
  // least one whole block, because padding always adds one.
  if (!pad && dataInLength % block != 0) return kCCAlignmentError;
  if (pad && !encrypt && (dataInLength == 0 || dataInLength % block != 0)) return kCCAlignmentError;

  // Encryption with padding grows to the next whole block; everything else
  // writes at most the input length.
  size_t needed = pad && encrypt ? (dataInLength / block + 1) * block : dataInLength;
  // Example: encrypting 20 bytes with padding needs (20/16+1)*16 = 32 bytes, and 32 bytes needs
  // 48, since a full block of padding is added. The needed size is handed back so the caller can
  // retry.
  if (dataOutAvailable < needed) {
    if (dataOutMoved) *dataOutMoved = needed;
    return kCCBufferTooSmall;
  }

  // In CBC mode a null iv means sixteen zero bytes; in ECB mode no IV is passed at all.
  static const unsigned char zero_iv[16] = {};
  const EVP_CIPHER* cipher = aes_cipher(keyLength, ecb);
  CipherCtx c;
  // Every set-up failure, including a cipher that could not be fetched, is answered as
  // kCCMemoryFailure.
  if (!cipher || !c.ctx ||
      EVP_CipherInit_ex2(c.ctx, cipher, static_cast<const unsigned char*>(key),
                         ecb ? nullptr : (iv ? static_cast<const unsigned char*>(iv) : zero_iv), encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0) != 1) {
    record_openssl_failure("cipher init");
    return kCCMemoryFailure;
  }

  // EVP counts in int: feed at most 1 GiB (a whole number of blocks) a call.
  const size_t chunk = size_t(1) << 30;
  const unsigned char* in = static_cast<const unsigned char*>(dataIn);
  unsigned char* out = static_cast<unsigned char*>(dataOut);
  size_t done_in = 0, done_out = 0;
  while (done_in < dataInLength) {
    // 2^30 is a multiple of 16, so every chunk but the last stays block-aligned and fits in an
    // int. Example: 3 GiB of input takes three calls.
    size_t n = dataInLength - done_in < chunk ? dataInLength - done_in : chunk;
    int written = 0;
    // When decrypting with padding, an update may write less than it read, because the last block
    // is held back for Final. done_out counts what was actually written, so the output stays
    // contiguous.
    if (EVP_CipherUpdate(c.ctx, out + done_out, &written, in + done_in, static_cast<int>(n)) != 1) {
      record_openssl_failure("cipher update");
      return kCCDecodeError;
    }
    done_in += n;
    done_out += static_cast<size_t>(written);
  }
  int written = 0;
  // With padding, Final writes the padding block on encryption or checks and strips it on
  // decryption; without padding it writes nothing.
  if (EVP_CipherFinal_ex(c.ctx, out + done_out, &written) != 1) {
    // A wrong padding on decryption is the caller's data, not a fault here.
    ERR_clear_error();
    return kCCDecodeError;
  }
  done_out += static_cast<size_t>(written);
  // The byte count is set only here on success, and on kCCBufferTooSmall.
  if (dataOutMoved) *dataOutMoved = done_out;
  return kCCSuccess;
}

CCCryptorStatus CCRandomGenerateBytes(void* bytes, size_t count) {
  // Only a full count is success; a short result counts as a failure of the source.
  if (os_random_bytes(bytes, count) == static_cast<long>(count)) return kCCSuccess;
  // Records errno as it stands after the call to os_random_bytes.
  snprintf(t_failure, sizeof t_failure, "random source failed: errno %d", errno);
  return kCCUnimplemented;
}

// Points into this thread's buffer; the next recorded failure on the thread overwrites the text.
const char* CCLastFailure() { return t_failure; }

// Truncating to the first byte is enough: CCLastFailure then answers "".
void TakeCCFailure() { t_failure[0] = '\0'; }
