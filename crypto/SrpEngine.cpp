// SRP-6a engine, client and server roles (see SrpEngine.h).
#include "crypto/SrpEngine.h"

#include <openssl/crypto.h>
#include <tomcrypt.h>

#include <cstring>
#include <new>

#include "crypto/CryptoRandom.h"
#include "foundation/hashes.h"

namespace {

// Incremental SHA-1 (the system's hasher) whose digest can be read more
// than once: each reading finishes a copy of the running state.
class Sha1 {
 public:
  Sha1() { h_.reset(); }
  void update(const void* p, size_t n) { h_.update(p, n); }
  void update(const SrpBytes& b) { update(b.data(), static_cast<size_t>(b.length())); }
  // Finishing a copy leaves h_ running, so a digest can be read and the hash still fed afterwards.
  void digest(uint8_t out[20]) const {
    SHA1Hasher copy = h_;
    memcpy(out, copy.finish(), SHA1Hasher::kDigestSize);
  }

 private:
  SHA1Hasher h_;
};

void sha1_of(const void* p, size_t n, uint8_t out[20]) {
  Sha1 h;
  h.update(p, n);
  h.digest(out);
}

// This is the client's state between calls. hash collects the parameters, A, B, K and ex_data for
// M1, while ckhash collects A, then M1 and K, for the expected M2. The flags enforce the order
// genpub, key, respond, verify.
struct ClientData {
  Sha1 hash;    // becomes M1
  Sha1 ckhash;  // becomes the expected M2
  uint8_t K[kSrpKeyLength];
  uint8_t M1[kSrpProofLength];
  bool have_pub = false;
  bool have_key = false;
  bool responded = false;
};

// This is the server's state between calls. ckhash collects the parameters, A, B, K and ex_data to
// match the client's M1, and hash collects A, then M1 and K, for M2. The old-style hashes hold
// only B or A, then K, and have_r marks a verified proof whose answer r is ready.
struct ServerData {
  Sha1 hash;       // becomes M2
  Sha1 ckhash;     // becomes the expected M1
  Sha1 oldhash;    // becomes the old-style M2, H(A | K)
  Sha1 oldckhash;  // becomes the expected old-style M1, H(B | K)
  uint8_t K[kSrpKeyLength];
  uint8_t r[kSrpProofLength];
  bool have_pub = false;
  bool have_key = false;
  bool have_r = false;
};

template <typename T>
T* data_of(SrpSession* s) {
  return static_cast<T*>(s->meth_data);
}

// This is the byte length of N, for example 256 for a 2048-bit modulus. It is both the padding
// width and the longest public value accepted.
int modlen(const SrpSession* s) { return static_cast<int>(mp_ubin_size(&s->N)); }

// bytes(n) left-padded with zeros to `len` bytes.
bool pad_bytes(const mp_int* n, int len, uint8_t* out) {
  // For example, len 256 and a 255-byte value give one leading zero byte, then the value. A value
  // longer than len fails, and zero leaves all zeros.
  size_t size = mp_ubin_size(n);
  if (static_cast<int>(size) > len) return false;
  memset(out, 0, static_cast<size_t>(len));
  size_t written = 0;
  return size == 0 || mp_to_ubin(n, out + (len - static_cast<int>(size)), size, &written) == MP_OKAY;
}

bool from_bytes(mp_int* n, const uint8_t* p, int len) {
  // Empty input stands for zero.
  if (len == 0) {
    mp_zero(n);
    return true;
  }
  return mp_from_ubin(n, p, static_cast<size_t>(len)) == MP_OKAY;
}

// (H(N) XOR H(g)) | H(I) | s, the start of the RFC 2945 proof.
void hash_params(SrpSession* s, Sha1* h) {
  // N and g are hashed in their minimal big-endian bytes, unpadded, and H(I) covers the user name
  // as it was set.
  SrpBytes nb, gb;
  uint8_t hn[20], hg[20], hi[20];
  srp_int_bytes(&s->N, &nb);
  srp_int_bytes(&s->g, &gb);
  sha1_of(nb.data(), static_cast<size_t>(nb.length()), hn);
  sha1_of(gb.data(), static_cast<size_t>(gb.length()), hg);
  for (int i = 0; i < 20; i++) hn[i] ^= hg[i];
  sha1_of(s->username.data(), static_cast<size_t>(s->username.length()), hi);
  h->update(hn, 20);
  h->update(hi, 20);
  h->update(s->salt);
}

// x = H(s | H(I | ":" | P)), v = g^x mod N.
int compute_verifier(SrpSession* s, const uint8_t* password, int length) {
  // x stays in s->x because client_key needs it for u * x + a. The intermediate digests are wiped
  // once v is made.
  uint8_t inner[20], outer[20];
  Sha1 h;
  h.update(s->username);
  h.update(":", 1);
  h.update(password, static_cast<size_t>(length));
  h.digest(inner);
  Sha1 h2;
  h2.update(s->salt);
  h2.update(inner, 20);
  h2.digest(outer);
  zeromem(inner, sizeof(inner));
  bool ok = mp_from_ubin(&s->x, outer, 20) == MP_OKAY && mp_exptmod(&s->g, &s->x, &s->N, &s->v) == MP_OKAY;
  zeromem(outer, sizeof(outer));
  return ok ? 0 : -1;
}

// H(PAD(a) | PAD(b)) as a number, both padded to the length of N.
bool hash_padded_pair(const SrpSession* s, const mp_int* a, const mp_int* b, mp_int* out) {
  int len = modlen(s);
  // The padded pair lives in an SrpBytes, which wipes it when freed.
  SrpBytes buf;
  if (!buf.SetLength(2 * len) || !pad_bytes(a, len, buf.mutable_data()) || !pad_bytes(b, len, buf.mutable_data() + len))
    return false;
  uint8_t d[20];
  sha1_of(buf.data(), static_cast<size_t>(buf.length()), d);
  return mp_from_ubin(out, d, 20) == MP_OKAY;
}

// u = H(PAD(A) | PAD(B)).
bool compute_u(SrpSession* s, const mp_int* A, const mp_int* B) { return hash_padded_pair(s, A, B, &s->u); }

// k = H(N | PAD(g)), which must not be zero.
bool compute_k(const SrpSession* s, mp_int* k) { return hash_padded_pair(s, &s->N, &s->g, k) && !mp_iszero(k); }

// K = H(bytes(S) | 00000000) | H(bytes(S) | 00000001), cut to 40 bytes.
bool derive_key(SrpSession* s, uint8_t K[kSrpKeyLength]) {
  // This is S (held in s->key) as minimal big-endian bytes, wiped when sb is freed.
  SrpBytes sb;
  if (srp_int_bytes(&s->key, &sb) != 0) return false;
  uint8_t block[20];
  // Each round hashes S with a 4-byte big-endian counter. Counter 0 fills K[0..19] and counter 1
  // fills K[20..39], and a final round shorter than 20 bytes copies only what is left.
  for (uint32_t c = 0, done = 0; done < kSrpKeyLength; c++) {
    uint8_t counter[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    Sha1 h;
    h.update(sb);
    h.update(counter, 4);
    h.digest(block);
    uint32_t n = kSrpKeyLength - done < 20 ? kSrpKeyLength - done : 20;
    memcpy(K + done, block, n);
    done += n;
  }
  zeromem(block, sizeof(block));
  return true;
}

// CRYPTO_memcmp compares in time independent of where the proofs differ.
bool same_proof(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kSrpProofLength) == 0; }

// ---------------------------------------------------------------- client

int client_init(SrpSession* s) {
  s->magic = kSrpClientMagic;
  s->flags = 3;
  // meth_data is allocated without throwing, and -1 tells Create to give up.
  s->meth_data = new (std::nothrow) ClientData();
  return s->meth_data ? 0 : -1;
}

void client_finish(SrpSession* s) {
  auto* d = data_of<ClientData>(s);
  if (!d) return;
  // K is wiped before the data is deleted. Clearing meth_data then makes srp_verify and
  // srp_respond refuse.
  zeromem(d->K, sizeof(d->K));
  delete d;
  s->meth_data = nullptr;
}

int client_params(SrpSession* s) {
  // Only hash, the M1 hash, starts with the parameters; ckhash starts with A.
  hash_params(s, &data_of<ClientData>(s)->hash);
  return 0;
}

int client_auth(SrpSession*) { return 0; }

int client_passwd(SrpSession* s, const uint8_t* password, int length) {
  if (compute_verifier(s, password, length) != 0) return -1;
  // The verifier is made first, then the role's auth hook runs, and both roles' hooks return 0.
  return s->method->auth(s);
}

int client_genpub(SrpSession* s, const uint8_t* secret, int secret_length, SrpBytes* out) {
  auto* d = data_of<ClientData>(s);
  // A session makes one public value, so a second call fails.
  if (d->have_pub) return -1;
  // a = secret + bits(N), A = g^a mod N.
  if (!from_bytes(&s->secret, secret, secret_length) ||
      mp_add_d(&s->secret, static_cast<mp_digit>(mp_count_bits(&s->N)), &s->secret) != MP_OKAY ||
      mp_exptmod(&s->g, &s->secret, &s->N, &s->pubkey) != MP_OKAY)
    return -1;
  SrpBytes A;
  if (srp_int_bytes(&s->pubkey, &A) != 0) return -1;
  // A enters both hashes in the same minimal bytes that are returned in out.
  d->hash.update(A);
  d->ckhash.update(A);
  d->have_pub = true;
  if (out && !out->Assign(A.data(), A.length())) return -1;
  return 0;
}

int client_key(SrpSession* s, SrpBytes* out, const uint8_t* pub, int length) {
  auto* d = data_of<ClientData>(s);
  if (!d->have_pub || d->have_key) return -1;
  // The peer's value must be between 1 and modlen bytes long.
  if (length <= 0 || length > modlen(s)) return -1;
  mp_int B, k, t, e;
  if (mp_init_multi(&B, &k, &t, &e, nullptr) != MP_OKAY) return -1;
  int rc = -1;
  // B must lie in 1 .. N-1 and k must not be zero.
  if (from_bytes(&B, pub, length) && !mp_iszero(&B) && mp_cmp(&B, &s->N) == MP_LT && compute_k(s, &k) &&
      compute_u(s, &s->pubkey, &B)) {
    // B enters the M1 hash in the bytes as received, after A.
    d->hash.update(pub, static_cast<size_t>(length));
    // t = (k * (N - v) + B) mod N, e = u * x + a, S = t^e mod N.
    if (mp_sub(&s->N, &s->v, &t) == MP_OKAY && mp_mul(&k, &t, &t) == MP_OKAY && mp_add(&t, &B, &t) == MP_OKAY &&
        mp_mod(&t, &s->N, &t) == MP_OKAY && mp_mul(&s->u, &s->x, &e) == MP_OKAY &&
        mp_add(&e, &s->secret, &e) == MP_OKAY && mp_exptmod(&t, &e, &s->N, &s->key) == MP_OKAY && derive_key(s, d->K)) {
      // K and then ex_data close the M1 hash.
      d->hash.update(d->K, kSrpKeyLength);
      d->hash.update(s->ex_data);
      d->have_key = true;
      rc = (!out || out->Assign(d->K, kSrpKeyLength)) ? 0 : -1;
    }
  }
  mp_clear_multi(&B, &k, &t, &e, nullptr);
  return rc;
}

int client_respond(SrpSession* s, SrpBytes* out) {
  auto* d = data_of<ClientData>(s);
  if (!d->have_key) return -1;
  // M1 is made only once. Repeat calls return the same proof without feeding M1 and K into ckhash
  // again, which would change the expected M2.
  if (!d->responded) {
    d->hash.digest(d->M1);
    d->ckhash.update(d->M1, kSrpProofLength);
    d->ckhash.update(d->K, kSrpKeyLength);
    d->responded = true;
  }
  return (!out || out->Assign(d->M1, kSrpProofLength)) ? 0 : -1;
}

int client_verify(SrpSession* s, const uint8_t* proof, int length) {
  auto* d = data_of<ClientData>(s);
  // respond must come first, because the expected M2 hashes M1.
  if (!d->responded || length != kSrpProofLength || !proof) return -1;
  uint8_t expected[kSrpProofLength];
  d->ckhash.digest(expected);
  return same_proof(expected, proof) ? 0 : -1;
}

// ---------------------------------------------------------------- server

int server_init(SrpSession* s) {
  s->magic = kSrpServerMagic;
  s->flags = 3;
  s->meth_data = new (std::nothrow) ServerData();
  return s->meth_data ? 0 : -1;
}

void server_finish(SrpSession* s) {
  auto* d = data_of<ServerData>(s);
  if (!d) return;
  zeromem(d->K, sizeof(d->K));
  delete d;
  s->meth_data = nullptr;
}

int server_params(SrpSession* s) {
  // Only ckhash, the expected M1, starts with the parameters.
  hash_params(s, &data_of<ServerData>(s)->ckhash);
  return 0;
}

int server_auth(SrpSession*) { return 0; }

int server_passwd(SrpSession* s, const uint8_t* password, int length) {
  // The server makes the verifier itself from the shared password.
  if (compute_verifier(s, password, length) != 0) return -1;
  return s->method->auth(s);
}

int server_genpub(SrpSession* s, const uint8_t* secret, int secret_length, SrpBytes* out) {
  auto* d = data_of<ServerData>(s);
  if (d->have_pub) return -1;
  // b is the secret bytes as given, while the client adds bits(N) to its own. k and g^b are
  // scratch values, cleared on every path.
  mp_int k, gb;
  if (mp_init_multi(&k, &gb, nullptr) != MP_OKAY) return -1;
  // B = (k * v + g^b mod N) mod N.
  bool ok = compute_k(s, &k) && from_bytes(&s->secret, secret, secret_length) &&
            mp_exptmod(&s->g, &s->secret, &s->N, &gb) == MP_OKAY && mp_mul(&k, &s->v, &s->pubkey) == MP_OKAY &&
            mp_add(&s->pubkey, &gb, &s->pubkey) == MP_OKAY && mp_mod(&s->pubkey, &s->N, &s->pubkey) == MP_OKAY;
  mp_clear_multi(&k, &gb, nullptr);
  if (!ok) return -1;
  SrpBytes B;
  if (srp_int_bytes(&s->pubkey, &B) != 0) return -1;
  // B's bytes open the old-style expected M1, H(B | K).
  d->oldckhash.update(B);
  d->have_pub = true;
  if (out && !out->Assign(B.data(), B.length())) return -1;
  return 0;
}

// True when n is 0, 1 or N - 1 (n < N).
bool degenerate(const mp_int* n, const mp_int* N, mp_int* scratch) {
  // For example, with N = 23, the values 0, 1 and 22 are degenerate.
  if (mp_iszero(n) || mp_cmp_d(n, 1) == MP_EQ) return true;
  // If N - 1 cannot be formed, the value counts as degenerate, so the caller refuses it.
  if (mp_sub_d(N, 1, scratch) != MP_OKAY) return true;
  return mp_cmp(n, scratch) == MP_EQ;
}

int server_key(SrpSession* s, SrpBytes* out, const uint8_t* pub, int length) {
  auto* d = data_of<ServerData>(s);
  if (!d->have_pub || d->have_key) return -1;
  // The peer's value must be between 1 and modlen bytes long.
  if (length <= 0 || length > modlen(s)) return -1;
  mp_int A, t, scratch;
  if (mp_init_multi(&A, &t, &scratch, nullptr) != MP_OKAY) return -1;
  int rc = -1;
  // A must lie in 2 .. N-2: 0, 1 and N-1 (and anything at or above N) would
  // force the shared secret into a tiny set of values.
  if (from_bytes(&A, pub, length) && mp_cmp(&A, &s->N) == MP_LT && !degenerate(&A, &s->N, &scratch) &&
      compute_u(s, &A, &s->pubkey)) {
    SrpBytes B;
    if (srp_int_bytes(&s->pubkey, &B) == 0) {
      // ckhash takes A as received and then B, the same order as the client's M1 hash; hash and
      // oldhash both start with A.
      d->ckhash.update(pub, static_cast<size_t>(length));
      d->ckhash.update(B);
      d->hash.update(pub, static_cast<size_t>(length));
      d->oldhash.update(pub, static_cast<size_t>(length));
      // t = A * v^u mod N, S = t^b mod N.
      if (mp_exptmod(&s->v, &s->u, &s->N, &t) == MP_OKAY && mp_mulmod(&A, &t, &s->N, &t) == MP_OKAY &&
          !degenerate(&t, &s->N, &scratch) && mp_exptmod(&t, &s->secret, &s->N, &s->key) == MP_OKAY &&
          derive_key(s, d->K)) {
        // After K, ckhash also takes ex_data, which completes the expected M1. The old-style
        // hashes take K only.
        d->ckhash.update(d->K, kSrpKeyLength);
        d->ckhash.update(s->ex_data);
        d->oldhash.update(d->K, kSrpKeyLength);
        d->oldckhash.update(d->K, kSrpKeyLength);
        d->have_key = true;
        rc = (!out || out->Assign(d->K, kSrpKeyLength)) ? 0 : -1;
      }
    }
  }
  mp_clear_multi(&A, &t, &scratch, nullptr);
  return rc;
}

int server_verify(SrpSession* s, const uint8_t* proof, int length) {
  auto* d = data_of<ServerData>(s);
  // One proof per session is checked: once r is set, further proofs are refused.
  if (!d->have_key || d->have_r || length != kSrpProofLength || !proof) return -1;
  uint8_t expected[kSrpProofLength];
  // The old-style proof H(B | K) is tried first, and a match answers with H(A | K).
  d->oldckhash.digest(expected);
  if (same_proof(expected, proof)) {
    d->oldhash.digest(d->r);
    d->have_r = true;
    return 0;
  }
  d->ckhash.digest(expected);
  if (!same_proof(expected, proof)) return -1;
  // expected now equals the client's M1, so the answer is M2 = H(A | M1 | K).
  d->hash.update(expected, kSrpProofLength);
  d->hash.update(d->K, kSrpKeyLength);
  d->hash.digest(d->r);
  d->have_r = true;
  return 0;
}

int server_respond(SrpSession* s, SrpBytes* out) {
  auto* d = data_of<ServerData>(s);
  // Only a verified proof leaves r to send.
  if (!d->have_r) return -1;
  return (!out || out->Assign(d->r, kSrpProofLength)) ? 0 : -1;
}

// Each table binds one role's functions, and SrpClientMethod or SrpServerMethod below hands it
// out.
const SrpMethod kClientMethod = {"SRP-6a client (RFC 5054, SHA-1)",
                                 client_init,
                                 client_finish,
                                 client_params,
                                 client_auth,
                                 client_passwd,
                                 client_genpub,
                                 client_key,
                                 client_verify,
                                 client_respond};
const SrpMethod kServerMethod = {"SRP-6a server (RFC 5054, SHA-1)",
                                 server_init,
                                 server_finish,
                                 server_params,
                                 server_auth,
                                 server_passwd,
                                 server_genpub,
                                 server_key,
                                 server_verify,
                                 server_respond};

}  // namespace

const SrpMethod* SrpClientMethod() { return &kClientMethod; }
const SrpMethod* SrpServerMethod() { return &kServerMethod; }

std::unique_ptr<SrpSession> SrpSession::Create(const SrpMethod* method) {
  if (!method) return nullptr;
  // The session is created without throwing. Every failure below returns null, and the unique_ptr
  // then deletes the partial session.
  std::unique_ptr<SrpSession> s(new (std::nothrow) SrpSession());
  if (!s) return nullptr;
  if (mp_init_multi(&s->N, &s->g, &s->v, &s->x, &s->pubkey, &s->secret, &s->u, &s->key, nullptr) != MP_OKAY)
    return nullptr;
  // From here on the destructor clears the big integers, since they are now initialised.
  s->ints_ready_ = true;
  s->method = method;
  if (method->init(s.get()) != 0) return nullptr;
  return s;
}

SrpSession::~SrpSession() {
  // finish wipes and frees the role data. A session whose init failed has none.
  if (method && meth_data) method->finish(this);
  if (ints_ready_) mp_clear_multi(&N, &g, &v, &x, &pubkey, &secret, &u, &key, nullptr);
}

int srp_initialize() {
  // The static seeds once per process. If that first seeding failed, each later call tries again.
  static const bool seeded = crypto_random_seed();
  return seeded || crypto_random_seed() ? 0 : -1;
}

int srp_set_username(SrpSession* s, const uint8_t* name, int length) {
  if (!s || length < 0 || (length > 0 && !name)) return -1;
  return s->username.Assign(name, length) ? 0 : -1;
}

int srp_set_params(SrpSession* s, const uint8_t* N, int N_length, const uint8_t* g, int g_length, const uint8_t* salt,
                   int salt_length) {
  // An empty salt is allowed, but N and g must be given.
  if (!s || !N || !g || !salt || N_length <= 0 || g_length <= 0 || salt_length < 0) return -1;
  // Parameters are set once per session.
  if (s->have_params) return -1;
  if (!from_bytes(&s->N, N, N_length) || !from_bytes(&s->g, g, g_length) || !s->salt.Assign(salt, salt_length))
    return -1;
  // N must have at least kSrpMinModulusBits bits, and g must lie in 2 .. N-1. A rejected call
  // leaves have_params false, so it may be made again.
  if (mp_count_bits(&s->N) < kSrpMinModulusBits || mp_cmp_d(&s->g, 1) != MP_GT || mp_cmp(&s->g, &s->N) != MP_LT)
    return -1;
  // The role hook starts the proof hash with H(I), so srp_set_username must come first.
  if (s->method->params(s) != 0) return -1;
  s->have_params = true;
  return 0;
}

int srp_set_auth_password(SrpSession* s, const uint8_t* password, int length) {
  // The verifier hashes the user name and salt, so the parameters must be set first. A password is
  // taken only once.
  if (!s || !s->have_params || s->have_password || length < 0 || (length > 0 && !password)) return -1;
  if (s->method->passwd(s, password, length) != 0) return -1;
  s->have_password = true;
  return 0;
}

int srp_gen_pub_with_secret(SrpSession* s, const uint8_t* secret, int length, SrpBytes* out) {
  // The password must be set first, because the server's B uses v.
  if (!s || !s->have_password || !secret || length <= 0) return -1;
  return s->method->genpub(s, secret, length, out);
}

int srp_gen_pub(SrpSession* s, SrpBytes* out) {
  // The random secret is wiped once used, whatever the result.
  uint8_t secret[kSrpSecretBytes];
  if (srp_random(secret, kSrpSecretBytes) != 0) return -1;
  int rc = srp_gen_pub_with_secret(s, secret, kSrpSecretBytes, out);
  zeromem(secret, sizeof(secret));
  return rc;
}

int srp_compute_key(SrpSession* s, SrpBytes* out, const uint8_t* pub, int length) {
  // The role hook also requires gen_pub first and refuses a second call.
  if (!s || !s->have_password || !pub) return -1;
  return s->method->key(s, out, pub, length);
}

int srp_verify(SrpSession* s, const uint8_t* proof, int length) {
  // After finish, meth_data is null and the call is refused.
  if (!s || !s->meth_data) return -1;
  return s->method->verify(s, proof, length);
}

int srp_respond(SrpSession* s, SrpBytes* out) {
  if (!s || !s->meth_data) return -1;
  return s->method->respond(s, out);
}

int srp_multiplier(const SrpSession* s, SrpBytes* out) {
  // k depends only on N and g, so the parameters must be set.
  if (!s || !out || !s->have_params) return -1;
  mp_int k;
  if (mp_init(&k) != MP_OKAY) return -1;
  int rc = compute_k(s, &k) ? srp_int_bytes(&k, out) : -1;
  mp_clear(&k);
  return rc;
}

int srp_int_bytes(const mp_int* n, SrpBytes* out) {
  if (!n || !out) return -1;
  // The bytes are minimal big-endian, so zero gives an empty string.
  size_t size = mp_ubin_size(n);
  if (!out->SetLength(static_cast<int>(size))) return -1;
  size_t written = 0;
  if (size && mp_to_ubin(n, out->mutable_data(), size, &written) != MP_OKAY) return -1;
  return 0;
}
