// Ed25519 key generation, signing and verification over our own field, scalar
// and group arithmetic; SHA-512 comes from OpenSSL. Secret intermediate
// values are wiped before returning.
#include "crypto/ed25519/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/ed25519/group25519.h"
#include "crypto/ed25519/scalar25519.h"
#include "foundation/templates.h"

using namespace ed25519_internal;

namespace {

const EVP_MD* sha512_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

// SHA-512 over up to three pieces. A digest failure (no memory) is fatal:
// a signature over a wrong hash must never leave this file.
void sha512(uint8_t out[64], const void* a, size_t na, const void* b = nullptr, size_t nb = 0, const void* c = nullptr,
            size_t nc = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && sha512_md() && EVP_DigestInit_ex(ctx, sha512_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a, na) == 1 && (nb == 0 || EVP_DigestUpdate(ctx, b, nb) == 1) &&
            (nc == 0 || EVP_DigestUpdate(ctx, c, nc) == 1) && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  qv_assert_fatal(ok);
}

// The secret scalar: the first half of SHA-512(seed), clamped.
void clamp(uint8_t a[32]) {
  a[0] &= 248;
  a[31] &= 127;
  a[31] |= 64;
}

}  // namespace

void ed25519_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[32]) {
  uint8_t h[64];
  sha512(h, seed, 32);
  clamp(h);
  ge_p3 A;
  ge_scalarmult_base(A, h);
  ge_tobytes(public_key, A);
  OPENSSL_cleanse(h, sizeof(h));
}

void ed25519_sign_message(const uint8_t* message, size_t length, const uint8_t seed[32], const uint8_t public_key[32],
                          uint8_t signature[64]) {
  uint8_t h[64], nonce_hash[64], k_hash[64];
  sha512(h, seed, 32);
  clamp(h);

  // r = SHA-512(prefix || M) mod L; R = rB.
  sha512(nonce_hash, h + 32, 32, message, length);
  sc r = sc_reduce64(nonce_hash);
  uint8_t r_bytes[32];
  sc_tobytes(r_bytes, r);
  ge_p3 R;
  ge_scalarmult_base(R, r_bytes);
  ge_tobytes(signature, R);

  // S = (r + k a) mod L with k = SHA-512(R || A || M) mod L.
  sha512(k_hash, signature, 32, public_key, 32, message, length);
  sc k = sc_reduce64(k_hash);
  sc a = sc_frombytes(h);
  sc s = sc_muladd(k, a, r);
  sc_tobytes(signature + 32, s);

  OPENSSL_cleanse(h, sizeof(h));
  OPENSSL_cleanse(nonce_hash, sizeof(nonce_hash));
  OPENSSL_cleanse(r_bytes, sizeof(r_bytes));
  OPENSSL_cleanse(&r, sizeof(r));
  OPENSSL_cleanse(&a, sizeof(a));
}

int ed25519_verify_signature(const uint8_t* message, size_t length, const uint8_t public_key[32],
                             const uint8_t signature[64]) {
  if (signature[63] & 0xE0) return -1;
  ge_p3 A;
  if (!ge_frombytes(A, public_key)) return -1;

  uint8_t k_hash[64], k_bytes[32];
  sha512(k_hash, signature, 32, public_key, 32, message, length);
  sc_tobytes(k_bytes, sc_reduce64(k_hash));

  // S B - k A must encode to R.
  uint8_t check[32];
  ge_double_scalarmult_vartime_tobytes(check, k_bytes, ge_neg(A), signature + 32);
  uint8_t diff = 0;
  for (int i = 0; i < 32; i++) diff |= check[i] ^ signature[i];
  return diff == 0 ? 0 : -1;
}

bool ed25519_create_keypair(const uint8_t* seed, size_t seed_length, uint8_t public_key[32], uint8_t private_key[64]) {
  if (seed_length > 32) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  uint8_t padded[32] = {};
  if (seed_length) memcpy(padded, seed, seed_length);
  ed25519_public_key_from_seed(padded, public_key);
  memcpy(private_key, padded, 32);
  memcpy(private_key + 32, public_key, 32);
  OPENSSL_cleanse(padded, sizeof(padded));
  return true;
}

bool ed25519_sign(const uint8_t* message, size_t length, const uint8_t private_key[64], uint8_t signature[64]) {
  ed25519_sign_message(message, length, private_key, private_key + 32, signature);
  return true;
}

bool ed25519_verify(const uint8_t* message, size_t length, const uint8_t signature[64], const uint8_t public_key[32]) {
  return ed25519_verify_signature(message, length, public_key, signature) == 0;
}
