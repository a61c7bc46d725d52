// RSA key objects over OpenSSL EVP (see RsaKey.h).
#include "crypto/RsaKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "foundation/qvlog.h"

namespace {

// d2i of a whole buffer: trailing bytes make the input invalid.
EVP_PKEY* decode_key(bool is_private, const uint8_t* der, size_t length) {
  // Null or empty input decodes to nothing. The 64 KiB cap also keeps the length within the long
  // that d2i takes.
  if (!der || length == 0 || length > 64 * 1024) return nullptr;
  const unsigned char* p = der;
  long n = static_cast<long>(length);
  EVP_PKEY* key =
      is_private ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n) : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n);
  // d2i moves p past the bytes it used, so p short of der + length means trailing data. Both that
  // case and a key of another type free the key and return null.
  if (key && (p != der + length || !EVP_PKEY_is_a(key, "RSA"))) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

// The library's result: bytes and 0, or a negative code and no bytes.
SerializedBlob encode_key(const EVP_PKEY* key, bool is_private) {
  if (!key) return SerializedBlob(nullptr, 0, -1);
  // With der null, i2d allocates a buffer of its own and returns its length, or a value <= 0 on
  // failure.
  unsigned char* der = nullptr;
  int n = is_private ? i2d_PrivateKey(key, &der) : i2d_PublicKey(key, &der);
  if (n <= 0) {
    log_error(is_private ? "X509: failed to serialize private key" : "X509: failed to serialize public key");
    // A zero length becomes -2. This way status 0 comes only with bytes, and -1 only for a missing
    // key.
    return SerializedBlob(nullptr, 0, n < 0 ? n : -2);
  }
  SerializedBlob blob(der, n, 0);
  // The blob holds a copy, so the library's buffer is freed here. It is wiped first when it holds
  // a private key.
  if (is_private)
    OPENSSL_clear_free(der, static_cast<size_t>(n));
  else
    OPENSSL_free(der);
  return blob;
}

EVP_PKEY_CTX* oaep_ctx(EVP_PKEY* key, bool encrypt) {
  // The caller owns and frees the returned context. It is null when set-up or the OAEP padding
  // fails.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;  // OAEP digest and MGF1 digest: SHA-1, the default
}

}  // namespace

void RawRsaKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

RSAKey::~RSAKey() { EVP_PKEY_free(key_); }

// A 2048-bit key gives 256.
int RSAKey::GetSize() const { return key_ ? EVP_PKEY_get_size(key_) : 0; }

// ---------------------------------------------------------------- public

RSAPublicKey::RSAPublicKey(const uint8_t* der, size_t length) {
  key_ = decode_key(false, der, length);
  if (!key_) log_error("X509: failed to decode public key");
}

std::shared_ptr<RSAPublicKey> RSAPublicKey::FromKey(EVP_PKEY* key) {
  // The up-ref gives this object its own reference, which ~RSAKey releases, so the caller keeps
  // and frees its own. make_shared cannot reach the private constructor, hence new.
  if (!key || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_up_ref(key) != 1) return nullptr;
  std::shared_ptr<RSAPublicKey> pub(new RSAPublicKey());
  pub->key_ = key;
  return pub;
}

std::shared_ptr<RSAPublicKey> RSAPublicKey::FromRaw(const EVP_PKEY* raw) {
  SerializedBlob blob = encode_key(raw, false);
  if (blob.status != 0) return nullptr;
  // Going through the public DER form puts only the public part of the pair into the new key.
  auto key = std::make_shared<RSAPublicKey>(blob.bytes.begin(), size_t(blob.bytes.size()));
  return key->IsValid() ? key : nullptr;
}

SerializedBlob RSAPublicKey::Serialize() const { return encode_key(key_, false); }

Vector<uint8_t> RSAPublicKey::Encrypt(const uint8_t* bytes, size_t length) const {
  Vector<uint8_t> out;
  qv_assert(key_ != nullptr);
  if (!key_) return out;
  int size = GetSize();
  // For a 256-byte key, up to 214 bytes fit (256 - 42). The size must exceed the overhead so that
  // the subtraction cannot go below zero.
  bool fits = size > kRsaOaepOverhead && length <= size_t(size - kRsaOaepOverhead);
  qv_assert(fits);
  // A null buffer is accepted only for empty input.
  if (!fits || (length && !bytes)) return out;
  EVP_PKEY_CTX* ctx = oaep_ctx(key_, true);
  size_t n = size_t(size);
  // The ciphertext is always exactly key-size bytes, and any other length from EVP_PKEY_encrypt
  // counts as failure. out.free then leaves the result empty.
  bool ok =
      ctx && out.append_uninit(size) && EVP_PKEY_encrypt(ctx, out.begin(), &n, bytes, length) > 0 && n == size_t(size);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    log_error("X509: failed to encrypt buffer");
    out.free();
  }
  return out;
}

// ---------------------------------------------------------------- private

RSAPrivateKey::RSAPrivateKey(const uint8_t* der, size_t length) {
  key_ = decode_key(true, der, length);
  if (!key_) log_error("X509: failed to decode private key");
}

RawRsaKey RSAPrivateKey::Generate() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  // RSA_F4 is 65537. EVP_PKEY_keygen stores the new pair in key only on success.
  bool ok = ctx && e && BN_set_word(e, RSA_F4) && EVP_PKEY_keygen_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kRsaKeyBits) > 0 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 &&
            EVP_PKEY_keygen(ctx, &key) > 0;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    log_error("X509: failed to generate key pair");
    return nullptr;
  }
  return RawRsaKey(key);
}

std::shared_ptr<RSAPrivateKey> RSAPrivateKey::FromRaw(const EVP_PKEY* raw) {
  SerializedBlob blob = encode_key(raw, true);
  if (blob.status != 0) return nullptr;
  auto key = std::make_shared<RSAPrivateKey>(blob.bytes.begin(), size_t(blob.bytes.size()));
  // The DER copy holds the private key, so it is wiped once the key object exists.
  OPENSSL_cleanse(blob.bytes.begin(), size_t(blob.bytes.size()));
  return key->IsValid() ? key : nullptr;
}

SerializedBlob RSAPrivateKey::Serialize() const { return encode_key(key_, true); }

Vector<uint8_t> RSAPrivateKey::Decrypt(const uint8_t* bytes, size_t length) const {
  Vector<uint8_t> out;
  qv_assert(key_ != nullptr);
  if (!key_) return out;
  int size = GetSize();
  // Only a whole RSA block can be a ciphertext of this key.
  if (!bytes || length != size_t(size)) {
    log_error("X509: failed to decrypt buffer");
    return out;
  }
  EVP_PKEY_CTX* ctx = oaep_ctx(key_, false);
  size_t n = size_t(size);
  // The buffer is key-size bytes, the most OAEP can return, and n becomes the plaintext length.
  bool ok =
      ctx && out.append_uninit(size) && EVP_PKEY_decrypt(ctx, out.begin(), &n, bytes, length) > 0 && n <= size_t(size);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    log_error("X509: failed to decrypt buffer");
    // The output buffer is wiped before it is freed.
    OPENSSL_cleanse(out.begin(), size_t(out.size()));
    out.free();
    return out;
  }
  // The vector is cut to the plaintext length: a 256-byte ciphertext carrying 32 bytes leaves
  // count 32.
  out.count = int64_t(n);
  return out;
}
