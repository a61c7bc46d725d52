// SRP-6a with SHA-1, both roles, for the connection handshake: from a user
// name, a password, a group and a salt it makes the public values A and B,
// the 40-byte session key K and the proofs M1 and M2, and checks the other
// side's values before using them.
//
// Choices both peers share: k = H(N | PAD(g)) and u = H(PAD(A) | PAD(B)) over
// values left-padded to the length of N; x = H(s | H(I | ":" | P));
// K = MGF1-SHA1(S) cut to 40 bytes; M1 = H((H(N) ^ H(g)) | H(I) | s | A | B | K)
// and M2 = H(A | M1 | K). The server also answers the older proof pair
// H(B | K) / H(A | K). Every operation answers 0 on success and -1 on failure.
#pragma once

#include <tommath.h>

#include <cstdint>
#include <memory>

#include "crypto/SrpBytes.h"
#include "crypto/SrpGroups.h"

constexpr int kSrpKeyLength = 40;    // K
constexpr int kSrpProofLength = 20;  // M1, M2
constexpr int kSrpSecretBytes = 32;  // a and b are 256-bit
constexpr int kSrpMinModulusBits = 512;

struct SrpSession;

// One role's steps. `init` and `finish` make and wipe the method data.
struct SrpMethod {
  const char* name;
  int (*init)(SrpSession* s);
  void (*finish)(SrpSession* s);
  int (*params)(SrpSession* s);
  int (*auth)(SrpSession* s);
  int (*passwd)(SrpSession* s, const uint8_t* password, int length);
  int (*genpub)(SrpSession* s, const uint8_t* secret, int secret_length, SrpBytes* out);
  int (*key)(SrpSession* s, SrpBytes* out, const uint8_t* pub, int length);
  int (*verify)(SrpSession* s, const uint8_t* proof, int length);
  int (*respond)(SrpSession* s, SrpBytes* out);
};

const SrpMethod* SrpClientMethod();
const SrpMethod* SrpServerMethod();

constexpr uint32_t kSrpClientMagic = 12;
constexpr uint32_t kSrpServerMagic = 28;

struct SrpSession {
  uint32_t magic = 0;
  uint32_t flags = 0;  // bit 1: k and u hash padded values
  SrpBytes username;
  mp_int N, g;
  SrpBytes salt;
  mp_int v;       // verifier g^x mod N
  mp_int x;       // password value
  mp_int pubkey;  // A (client) or B (server)
  mp_int secret;  // a (client) or b (server)
  mp_int u;
  mp_int key;        // S, the shared secret before hashing
  SrpBytes ex_data;  // hashed after K into the client proof when set
  const SrpMethod* method = nullptr;
  void* meth_data = nullptr;
  bool have_params = false;    // N, g and salt set
  bool have_password = false;  // x and v computed

  // A session for the role, or null when allocation or the role's init fails.
  static std::unique_ptr<SrpSession> Create(const SrpMethod* method);
  ~SrpSession();
  SrpSession(const SrpSession&) = delete;
  SrpSession& operator=(const SrpSession&) = delete;

 private:
  SrpSession() = default;
  bool ints_ready_ = false;
};

// Once per process: seeds the random generator. 0 when it is ready.
int srp_initialize();

int srp_set_username(SrpSession* s, const uint8_t* name, int length);
// N must have at least 512 bits. Set the user name first: it is hashed here.
int srp_set_params(SrpSession* s, const uint8_t* N, int N_length, const uint8_t* g, int g_length, const uint8_t* salt,
                   int salt_length);
int srp_set_auth_password(SrpSession* s, const uint8_t* password, int length);
// Own public value (A or B) from a fresh 256-bit secret.
int srp_gen_pub(SrpSession* s, SrpBytes* out);
// The same with the secret bytes given (known-answer tests). The client's
// secret is these bytes as a number plus the bit length of N.
int srp_gen_pub_with_secret(SrpSession* s, const uint8_t* secret, int length, SrpBytes* out);
// K (40 bytes) from the other side's public value. Refuses a value longer than
// N, or outside the range the role accepts.
int srp_compute_key(SrpSession* s, SrpBytes* out, const uint8_t* pub, int length);
// Checks the other side's proof (exactly 20 bytes).
int srp_verify(SrpSession* s, const uint8_t* proof, int length);
// Own proof: M1 (client) or the answer to the verified proof (server).
int srp_respond(SrpSession* s, SrpBytes* out);

// k = H(N | PAD(g)) of the session's group.
int srp_multiplier(const SrpSession* s, SrpBytes* out);
// Big-endian bytes of `n` without leading zeros.
int srp_int_bytes(const mp_int* n, SrpBytes* out);
