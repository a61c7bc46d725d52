// AES-128 helpers shared by the stream encryption, encrypted folders and the
// start-up self-test: ECB through a context, counter mode at a byte offset,
// CBC in place and PKCS#7 padding. The block cipher is the platform's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

struct AesContext {
  uint8_t key[16] = {};
  // The cipher keyed once by AesSetKey (OpenSSL state), so that a stream
  // that encrypts block after block does not expand the key every call.
  // AesFreeContext releases it.
  void* keyed = nullptr;
};

void AesInitContext(AesContext* ctx);
void AesFreeContext(AesContext* ctx);
bool AesSetKey(AesContext* ctx, const uint8_t key[16]);
// ECB encryption of the whole input (a whole number of blocks) in one call;
// `out_length` gives the room of `out` and receives the bytes written.
bool AesEcbEncrypt(const AesContext* ctx, const uint8_t* in, size_t in_length, uint8_t* out, size_t* out_length);

// Fills `blocks` keystream blocks at `out`: block k is the encryption of the
// IV whose first 8 bytes, read as a little-endian number, are XOR-ed with
// offset + 16k. Here `offset` may be any byte count.
bool AesCtrKeystream(const AesContext* ctx, uint64_t offset, const uint8_t iv[16], uint8_t* out, size_t blocks);

// XORs `data` in place with the keystream that starts at byte `offset` of the
// stream: block k uses the IV whose first 8 bytes, read as a little-endian
// number, are XOR-ed with offset + 16k. `offset` should be a multiple of 16.
bool AesCtrXor(uint8_t* data, size_t length, const uint8_t key[16], uint64_t offset, const uint8_t iv[16]);

// CBC in place over a whole number of blocks (false, nothing changed,
// otherwise); `iv` ends holding the last ciphertext block.
bool AesCbcEncrypt(uint8_t* data, size_t length, const uint8_t key[16], uint8_t iv[16]);
// The same over a byte vector; the IV vector is made 16 bytes long first.
bool AesCbcEncryptBuffer(Vector<uint8_t>& buffer, const uint8_t key[16], Vector<uint8_t>& iv);
bool AesCbcDecrypt(Vector<uint8_t>& buffer, const uint8_t key[16], Vector<uint8_t>& iv);

// PKCS#7: appends p = 16 - (length mod 16) bytes of value p (1 to 16).
bool AesPad(Vector<uint8_t>& buffer);
// Removes PKCS#7 padding: the value must hold at least 16 bytes and end in p
// bytes of value p with 1 <= p <= 16; otherwise false and nothing removed.
bool AesUnpad(Vector<uint8_t>& buffer);
