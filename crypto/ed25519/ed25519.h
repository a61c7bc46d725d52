// Ed25519 signatures (pure Ed25519 with SHA-512, no context). Public keys are
// 32 bytes, signatures 64 (R, then S little-endian), seeds 32; the 64-byte
// private key of ed25519_create_keypair/ed25519_sign is the seed followed by
// the public key. Verification refuses a signature whose byte 63 has any of
// its top three bits set; it does not check S against the group order nor
// decode R (R is compared as bytes with the recomputed encoding).
#pragma once

#include <cstddef>
#include <cstdint>

// The seed (at most 32 bytes) is zero-padded to 32 bytes. A longer seed is
// refused (false, nothing written).
bool ed25519_create_keypair(const uint8_t* seed, size_t seed_length, uint8_t public_key[32], uint8_t private_key[64]);
bool ed25519_sign(const uint8_t* message, size_t length, const uint8_t private_key[64], uint8_t signature[64]);
// True when the signature is valid for the message and key.
bool ed25519_verify(const uint8_t* message, size_t length, const uint8_t signature[64], const uint8_t public_key[32]);

void ed25519_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[32]);
// Signs with the seed and the public key given (the one derived from the seed).
void ed25519_sign_message(const uint8_t* message, size_t length, const uint8_t seed[32], const uint8_t public_key[32],
                          uint8_t signature[64]);
// 0 when valid, -1 otherwise.
int ed25519_verify_signature(const uint8_t* message, size_t length, const uint8_t public_key[32],
                             const uint8_t signature[64]);
