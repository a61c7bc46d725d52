// SRP-6a engine: the published RFC 5054 values, the key and proofs built on
// them, the handshake group, and refusal of hostile public values and proofs.
#include "crypto/SrpEngine.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <string>
#include <vector>

#include "crypto/CryptoRandom.h"
#include "tests/common/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Published values are written in groups of eight digits.
Bytes hex(std::string h) {
  // Removes the spaces between the eight-digit groups so testhex::bytes sees one continuous hex
  // string; "BEB25379 D1A8581E" becomes sixteen digits, that is eight bytes.
  std::erase(h, ' ');
  return testhex::bytes(h);
}

// Copies an SrpBytes into a plain vector so that gtest can compare it with == and print both sides
// when a check fails.
Bytes bytes(const SrpBytes& b) { return Bytes(b.data(), b.data() + b.length()); }

// Goes through the engine's own srp_int_bytes, so a bignum field is compared in exactly the byte
// form the engine produces. A failure is only an EXPECT, so the test continues and reports the
// mismatch.
Bytes int_bytes(const mp_int& n) {
  SrpBytes b;
  EXPECT_EQ(srp_int_bytes(&n, &b), 0);
  return bytes(b);
}

// Feeding the parts to one hash state in order gives the SHA-1 of their concatenation, so sha1({A,
// B}) equals SHA1(A | B). The result is always a 20-byte digest.
Bytes sha1(std::initializer_list<Bytes> parts) {
  hash_state st;
  sha1_init(&st);
  for (const Bytes& p : parts) sha1_process(&st, p.data(), static_cast<unsigned long>(p.size()));
  Bytes d(20);
  sha1_done(&st, d.data());
  return d;
}

// Takes the characters without the terminating NUL, so "alice" gives five bytes.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// RFC 5054, appendix B.
const char* kSalt = "BEB25379 D1A8581E B5A72767 3A2441EE";
// Expected multiplier k, compared with srp_multiplier's output for the 1024-bit group.
const char* kK = "7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F";
const char* kX = "94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124";
const char* kV =
    "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53"
    "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681"
    "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245"
    "DB2BE315 E2099AFB";
// The client's and server's private exponents. The client's is not passed directly; see the
// adjustment before srp_gen_pub_with_secret.
const char* kSmallA = "60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393";
const char* kSmallB = "E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20";
const char* kA =
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B"
    "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03"
    "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36"
    "72FAC47B 0769447B";
const char* kB =
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9"
    "5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE"
    "7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238"
    "A8E3FB00 4B117B58";
// Expected scrambling value u, which both sides must derive from A and B alone.
const char* kU = "CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019";
const char* kS =
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C"
    "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB"
    "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE"
    "8A469FFE CA686E5A";

// Modulus of the handshake group, checked byte for byte against the table entry and required to be
// 160 bytes long.
const char* kHandshakePrimeHex =
    "8DDCBB298E289494F1A9E2538B6511FC859747A5D27570C8C7411FDB2E96AA304661F0F81D72C449D61C73E8FEF31C"
    "31C4EBC28E4BC2057BB48C69AAD5A726593644D30532ED7AF03AE2BDADA8B6D9EF1F2CB41B54927EA2E125EB96402D"
    "2B5DE46BFB8E48C5FA434B1F6D02C31017E3F4738A18C26C1EA3C51FC37BF85C180DC64592178B96C1DE4FAC4F9FCC"
    "2A784137B856E3897392417F735F17020CEFEF";

// A fresh client and server session for each test or loop case, so no secret, key or verified flag
// carries over from an earlier case.
struct Pair {
  std::unique_ptr<SrpSession> client = SrpSession::Create(SrpClientMethod());
  std::unique_ptr<SrpSession> server = SrpSession::Create(SrpServerMethod());
};

// Both sessions set up with one user, group, salt and password (each may
// differ on the password).
void setup(SrpSession* s, int group_index, const Bytes& user, const Bytes& salt, const Bytes& password) {
  // The steps run in this order because the password is refused until a group is set (see
  // RefusesModulusBelow512Bits). The username and salt must also be in place before the password,
  // since x and v are derived from them.
  const SrpGroup* group = srp_get_group(group_index);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(srp_set_username(s, user.data(), int(user.size())), 0);
  ASSERT_EQ(srp_set_params(s, group->N, group->N_length, group->g, group->g_length, salt.data(), int(salt.size())), 0);
  ASSERT_EQ(srp_set_auth_password(s, password.data(), int(password.size())), 0);
}

Bytes group_N(int index) {
  const SrpGroup* g = srp_get_group(index);
  return Bytes(g->N, g->N + g->N_length);
}

// Little arithmetic on big-endian byte strings through the engine's bignums.
Bytes add_small(const Bytes& n, int delta) {
  // Converts the value to a bignum, adds or subtracts |delta| as a single digit, and converts
  // back. The result has the engine's minimal big-endian length, so N + 1 has the same length as N
  // unless a carry grows it.
  mp_int v;
  EXPECT_EQ(mp_init(&v), MP_OKAY);
  EXPECT_EQ(mp_from_ubin(&v, n.data(), n.size()), MP_OKAY);
  if (delta >= 0)
    EXPECT_EQ(mp_add_d(&v, mp_digit(delta), &v), MP_OKAY);
  else
    EXPECT_EQ(mp_sub_d(&v, mp_digit(-delta), &v), MP_OKAY);
  Bytes out = int_bytes(v);
  mp_clear(&v);
  return out;
}

}  // namespace

TEST(SrpGroups, TableEntriesAndRadix64) {
  const SrpGroup* g6 = srp_get_group(kSrpHandshakeGroup);
  ASSERT_NE(g6, nullptr);
  // The same pointer comes back on the second call, so the group is built only once and then
  // reused.
  EXPECT_EQ(g6, srp_get_group(kSrpHandshakeGroup));  // decoded once, kept
  EXPECT_EQ(Bytes(g6->N, g6->N + g6->N_length), hex(kHandshakePrimeHex));
  EXPECT_EQ(g6->N_length, 160);
  EXPECT_EQ(Bytes(g6->g, g6->g + g6->g_length), Bytes{2});
  // Indices outside the table, whether too high or negative, give null rather than a group.
  EXPECT_EQ(srp_get_group(13), nullptr);
  EXPECT_EQ(srp_get_group(-1), nullptr);

  SrpBytes two;
  // Leading spaces are skipped, and the single digit "2" decodes to the one byte 2.
  ASSERT_TRUE(srp_radix64_decode("  2", &two));
  EXPECT_EQ(bytes(two), Bytes{2});
  SrpBytes big;
  ASSERT_TRUE(srp_radix64_decode("/./", &big));  // 63*4096 + 62*64 + 63
  // 63*4096 + 62*64 + 63 = 262079 = 0x03FFBF, which is three big-endian bytes with no padding.
  EXPECT_EQ(bytes(big), hex("03FFBF"));
  // '+' is outside this alphabet, so the whole decode fails. An empty string is also refused
  // rather than decoded as zero.
  EXPECT_FALSE(srp_radix64_decode("12+4", &big));
  EXPECT_FALSE(srp_radix64_decode("", &big));
}

// Both carried moduli must be safe primes: a mistyped digit would not be.
TEST(SrpGroups, CarriedModuliAreSafePrimes) {
  for (int index : {kSrpRfc5054Group1024, kSrpHandshakeGroup}) {
    Bytes N = group_N(index);
    mp_int p, q;
    ASSERT_EQ(mp_init_multi(&p, &q, nullptr), MP_OKAY);
    ASSERT_EQ(mp_from_ubin(&p, N.data(), N.size()), MP_OKAY);
    // Shifting right by one gives q = (p - 1) / 2 because p is odd. p is a safe prime only when
    // both p and q are prime.
    ASSERT_EQ(mp_div_2d(&p, 1, &q, nullptr), MP_OKAY);
    mp_bool prime_p = MP_NO, prime_q = MP_NO;
    // Miller-Rabin with 16 rounds. A mistyped digit would make p or q composite, and that would be
    // caught here with overwhelming probability.
    ASSERT_EQ(mp_prime_is_prime(&p, 16, &prime_p), MP_OKAY);
    ASSERT_EQ(mp_prime_is_prime(&q, 16, &prime_q), MP_OKAY);
    EXPECT_EQ(prime_p, MP_YES) << index;
    EXPECT_EQ(prime_q, MP_YES) << index;
    mp_clear_multi(&p, &q, nullptr);
  }
}

TEST(SrpEngine, Rfc5054KnownAnswersThenKeyAndProofs) {
  Pair p;
  Bytes user = text("alice"), salt = hex(kSalt), password = text("password123");
  setup(p.client.get(), kSrpRfc5054Group1024, user, salt, password);
  setup(p.server.get(), kSrpRfc5054Group1024, user, salt, password);

  SrpBytes k;
  // k comes from the group parameters only, so the client session can produce it before any public
  // value exists.
  ASSERT_EQ(srp_multiplier(p.client.get(), &k), 0);
  EXPECT_EQ(bytes(k), hex(kK));
  EXPECT_EQ(int_bytes(p.client->x), hex(kX));
  EXPECT_EQ(int_bytes(p.client->v), hex(kV));
  EXPECT_EQ(int_bytes(p.server->v), hex(kV));

  // The client's secret is its random bytes plus the bit length of N, so the
  // published a is reached from a - 1024.
  Bytes a_random = add_small(hex(kSmallA), -1024);
  SrpBytes A, B;
  // The _with_secret form uses the given exponent instead of drawing a random one, which makes A
  // and B reproducible.
  ASSERT_EQ(srp_gen_pub_with_secret(p.client.get(), a_random.data(), int(a_random.size()), &A), 0);
  Bytes b = hex(kSmallB);
  ASSERT_EQ(srp_gen_pub_with_secret(p.server.get(), b.data(), int(b.size()), &B), 0);
  EXPECT_EQ(bytes(A), hex(kA));
  EXPECT_EQ(bytes(B), hex(kB));

  SrpBytes client_K, server_K;
  // Each side passes the other's public value. The call also fills u and the raw shared value,
  // which are checked next.
  ASSERT_EQ(srp_compute_key(p.client.get(), &client_K, B.data(), B.length()), 0);
  ASSERT_EQ(srp_compute_key(p.server.get(), &server_K, A.data(), A.length()), 0);
  EXPECT_EQ(int_bytes(p.client->u), hex(kU));
  EXPECT_EQ(int_bytes(p.server->u), hex(kU));
  // key holds the premaster value S before hashing, and it must be the same on both sides.
  EXPECT_EQ(int_bytes(p.client->key), hex(kS));
  EXPECT_EQ(int_bytes(p.server->key), hex(kS));

  // K = SHA1(S | 00000000) | first 20 bytes of SHA1(S | 00000001).
  Bytes S = hex(kS);
  Bytes K = sha1({S, Bytes{0, 0, 0, 0}});
  Bytes K2 = sha1({S, Bytes{0, 0, 0, 1}});
  K.insert(K.end(), K2.begin(), K2.end());
  // Two SHA-1 digests, counter 0 then counter 1, give 20 + 20 = 40 bytes.
  ASSERT_EQ(K.size(), 40u);
  EXPECT_EQ(bytes(client_K), K);
  EXPECT_EQ(bytes(server_K), K);

  // M1 = H((H(N) ^ H(g)) | H(I) | s | A | B | K), M2 = H(A | M1 | K).
  Bytes hn = sha1({group_N(kSrpRfc5054Group1024)}), hg = sha1({Bytes{2}});
  // XORs H(N) and H(g) byte by byte over the full 20-byte digest.
  for (size_t i = 0; i < 20; i++) hn[i] ^= hg[i];
  Bytes M1 = sha1({hn, sha1({user}), salt, hex(kA), hex(kB), K});
  Bytes M2 = sha1({hex(kA), M1, K});

  SrpBytes client_M1, server_M2;
  // The order matters: the client proves first, and the server must verify M1 before it can answer
  // with M2.
  ASSERT_EQ(srp_respond(p.client.get(), &client_M1), 0);
  EXPECT_EQ(bytes(client_M1), M1);
  ASSERT_EQ(srp_verify(p.server.get(), client_M1.data(), client_M1.length()), 0);
  ASSERT_EQ(srp_respond(p.server.get(), &server_M2), 0);
  EXPECT_EQ(bytes(server_M2), M2);
  EXPECT_EQ(srp_verify(p.client.get(), server_M2.data(), server_M2.length()), 0);
}

// The handshake group with fresh secrets: one password agrees, two differ.
TEST(SrpEngine, HandshakeGroupAgreesOnlyOnSamePassword) {
  // Done once before the loop, whose srp_gen_pub calls draw random secrets instead of fixed ones.
  ASSERT_EQ(srp_initialize(), 0);
  Bytes user(20, 0xAB), salt(16, 0);
  struct Case {
    const char* client_password;
    const char* server_password;
    bool agree;
  } cases[] = {{"read access key", "read access key", true}, {"one key", "another key", false}};
  for (const Case& c : cases) {
    Pair p;
    setup(p.client.get(), kSrpHandshakeGroup, user, salt, text(c.client_password));
    setup(p.server.get(), kSrpHandshakeGroup, user, salt, text(c.server_password));
    SrpBytes A, B, cK, sK, M1, M2;
    ASSERT_EQ(srp_gen_pub(p.server.get(), &B), 0);
    ASSERT_EQ(srp_gen_pub(p.client.get(), &A), 0);
    // A is reduced modulo N, so it never needs more than N's 160 bytes. It is shorter when its top
    // byte is zero.
    EXPECT_LE(A.length(), 160);
    ASSERT_EQ(srp_compute_key(p.client.get(), &cK, B.data(), B.length()), 0);
    ASSERT_EQ(srp_compute_key(p.server.get(), &sK, A.data(), A.length()), 0);
    ASSERT_EQ(srp_respond(p.client.get(), &M1), 0);
    EXPECT_EQ(bytes(cK) == bytes(sK), c.agree) << c.client_password;
    EXPECT_EQ(srp_verify(p.server.get(), M1.data(), M1.length()) == 0, c.agree);
    if (!c.agree) {
      EXPECT_NE(srp_respond(p.server.get(), &M2), 0);  // nothing verified, nothing to answer
      continue;
    }
    ASSERT_EQ(srp_respond(p.server.get(), &M2), 0);
    EXPECT_EQ(srp_verify(p.client.get(), M2.data(), M2.length()), 0);
    Bytes forged = bytes(M2);
    // Flipping one bit of byte 7 keeps the length at 20, so the refusal comes from the content
    // check and not the length check.
    forged[7] ^= 1;
    EXPECT_NE(srp_verify(p.client.get(), forged.data(), int(forged.size())), 0);
  }
}

// Public values that would pin the shared secret, or that do not fit the
// group, are refused before any key is made.
TEST(SrpEngine, RefusesHostilePublicValues) {
  // The padded copy has the same numeric value in 161 bytes. Refusing it shows that length is
  // checked as well as value.
  Bytes N = group_N(kSrpHandshakeGroup);
  Bytes longer = N;
  longer.insert(longer.begin(), 0);  // 161 bytes, same value
  struct Case {
    const char* name;
    bool to_server;  // A to the server, else B to the client
    Bytes value;
  } cases[] = {
      {"B = 0", false, Bytes{0}},
      {"B = N", false, N},
      {"B = N + 1", false, add_small(N, 1)},
      {"B longer than N", false, longer},
      {"B empty", false, Bytes{}},
      {"A = 0", true, Bytes{0}},
      {"A = 1", true, Bytes{1}},
      {"A = N - 1", true, add_small(N, -1)},
      {"A = N", true, N},
      {"A = N + 1", true, add_small(N, 1)},
      {"A longer than N", true, longer},
  };
  Bytes user(20, 1), salt(16, 2), password = text("pw");
  for (const Case& c : cases) {
    Pair p;
    setup(p.client.get(), kSrpHandshakeGroup, user, salt, password);
    setup(p.server.get(), kSrpHandshakeGroup, user, salt, password);
    SrpBytes own, K;
    SrpSession* s = c.to_server ? p.server.get() : p.client.get();
    // The session's own public value is generated first, so the refusal that follows can only come
    // from the peer's value.
    ASSERT_EQ(srp_gen_pub(s, &own), 0);
    uint8_t dummy = 0;
    // An empty vector's data() may be null, so a pointer to a dummy byte is passed with length 0
    // instead.
    const uint8_t* data = c.value.empty() ? &dummy : c.value.data();
    EXPECT_NE(srp_compute_key(s, &K, data, int(c.value.size())), 0) << c.name;
    // On refusal no key is produced, and srp_respond then has nothing to build a proof from.
    EXPECT_TRUE(K.empty()) << c.name;
    SrpBytes proof;
    EXPECT_NE(srp_respond(s, &proof), 0) << c.name;
  }
}

TEST(SrpEngine, RefusesProofsOfWrongLength) {
  Bytes user(20, 1), salt(16, 0), password = text("pw");
  // Proofs are 20 bytes long. The value 40 is the length of K, so a key-sized blob is refused too.
  for (int length : {0, 19, 21, 40}) {
    Pair p;
    setup(p.client.get(), kSrpHandshakeGroup, user, salt, password);
    setup(p.server.get(), kSrpHandshakeGroup, user, salt, password);
    SrpBytes A, B, K, M1, M2;
    ASSERT_EQ(srp_gen_pub(p.client.get(), &A), 0);
    ASSERT_EQ(srp_gen_pub(p.server.get(), &B), 0);
    ASSERT_EQ(srp_compute_key(p.client.get(), &K, B.data(), B.length()), 0);
    ASSERT_EQ(srp_compute_key(p.server.get(), &K, A.data(), A.length()), 0);
    ASSERT_EQ(srp_respond(p.client.get(), &M1), 0);
    // The right proof with a byte cut off or one added.
    Bytes bad = bytes(M1);
    // Shrinking truncates the proof, while growing appends zero bytes after an intact 20-byte
    // proof.
    bad.resize(size_t(length), 0);
    uint8_t dummy = 0;
    EXPECT_NE(srp_verify(p.server.get(), bad.empty() ? &dummy : bad.data(), length), 0) << length;
    // The correct proof still verifies after a refused one, so a failed length check does not
    // spoil the session.
    ASSERT_EQ(srp_verify(p.server.get(), M1.data(), M1.length()), 0);
    ASSERT_EQ(srp_respond(p.server.get(), &M2), 0);
    Bytes bad2 = bytes(M2);
    bad2.resize(size_t(length), 0);
    EXPECT_NE(srp_verify(p.client.get(), bad2.empty() ? &dummy : bad2.data(), length), 0) << length;
  }
}

// A server receiving H(B | K) answers H(A | K).
TEST(SrpEngine, ServerAnswersOldStyleProof) {
  Bytes user(20, 1), salt(16, 0), password = text("pw");
  Pair p;
  setup(p.client.get(), kSrpHandshakeGroup, user, salt, password);
  setup(p.server.get(), kSrpHandshakeGroup, user, salt, password);
  SrpBytes A, B, K, r;
  ASSERT_EQ(srp_gen_pub(p.client.get(), &A), 0);
  ASSERT_EQ(srp_gen_pub(p.server.get(), &B), 0);
  // Only the server computes a key here. The client's key is never needed, because the proof is
  // built from the server's own K.
  ASSERT_EQ(srp_compute_key(p.server.get(), &K, A.data(), A.length()), 0);
  Bytes old_proof = sha1({bytes(B), bytes(K)});
  // A 20-byte H(B | K) is accepted in place of the full M1.
  ASSERT_EQ(srp_verify(p.server.get(), old_proof.data(), 20), 0);
  ASSERT_EQ(srp_respond(p.server.get(), &r), 0);
  EXPECT_EQ(bytes(r), sha1({bytes(A), bytes(K)}));
}

TEST(SrpEngine, RefusesModulusBelow512Bits) {
  auto s = SrpSession::Create(SrpClientMethod());
  Bytes small(63, 0xFF), g{2}, salt(16, 0);
  // 63 bytes is 504 bits, below the 512-bit minimum.
  EXPECT_NE(srp_set_params(s.get(), small.data(), 63, g.data(), 1, salt.data(), 16), 0);
  // A null generator is refused even with a valid length.
  EXPECT_NE(srp_set_params(s.get(), small.data(), 63, nullptr, 1, salt.data(), 16), 0);
  uint8_t pw = 'p';
  EXPECT_NE(srp_set_auth_password(s.get(), &pw, 1), 0);  // no group yet
}

namespace {
size_t none(uint8_t*, size_t) { return 0; }
// Fills every requested byte with the pattern i*7 + 1 and reports all n bytes as delivered.
size_t fill_all(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = uint8_t(i * 7 + 1);
  return n;
}
}  // namespace

// Seeding falls through its sources in order; with none delivering anything
// the generator is never used, so no predictable secret can come out.
TEST(CryptoRandom, SeedsFromSourcesInOrderAndRefusesWithoutEntropy) {
  const CryptoRandomSources nothing = {none, none, none};
  crypto_random_use_sources(&nothing);
  uint8_t out[32];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(srp_random(out, sizeof(out)), -1);
  EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
  {
    Pair p;
    Bytes user(20, 1), salt(16, 0), password = text("pw");
    setup(p.client.get(), kSrpHandshakeGroup, user, salt, password);
    SrpBytes A;
    // Key generation fails for the same reason, so no public value is built from an unseeded
    // generator.
    EXPECT_NE(srp_gen_pub(p.client.get(), &A), 0);
  }

  // The third source alone is enough for seeding to succeed.
  const CryptoRandomSources kernel_only = {none, none, fill_all};
  crypto_random_use_sources(&kernel_only);
  EXPECT_EQ(srp_random(out, sizeof(out)), 0);

  // Passing null restores the default sources. Two draws of 32 bytes then differ.
  crypto_random_use_sources(nullptr);
  uint8_t a[32], b[32];
  ASSERT_EQ(srp_random(a, 32), 0);
  ASSERT_EQ(srp_random(b, 32), 0);
  EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
}

// From foundation/qvlog.h, whose containers would clash with this file's Pair.
void log_dump_ring(bool (*callback)(void*, const char*), void* context);

namespace {
std::string g_asked;  // which sources seeding asked, in order
// The comma operator records the letter, then returns 0 bytes or the filled count.
size_t system_none(uint8_t*, size_t) { return g_asked += 's', 0; }
size_t system_fills(uint8_t* out, size_t n) { return g_asked += 's', fill_all(out, n); }
size_t urandom_none(uint8_t*, size_t) { return g_asked += 'u', 0; }
size_t urandom_fills(uint8_t* out, size_t n) { return g_asked += 'u', fill_all(out, n); }
size_t kernel_none(uint8_t*, size_t) { return g_asked += 'k', 0; }
size_t kernel_fills(uint8_t* out, size_t n) { return g_asked += 'k', fill_all(out, n); }
// Null lines are skipped. Returning true keeps the dump going to the end of the ring.
bool collect_line(void* ctx, const char* line) {
  if (line) static_cast<std::string*>(ctx)->append(line).append("\n");
  return true;
}
}  // namespace

// The system source first, then "/dev/urandom"; the kernel's generator only
// when neither gave anything; a line in the log when every source failed.
TEST(CryptoRandom, LastResortOnlyWhenTheOthersGiveNothing) {
  struct Case {
    CryptoRandomSources sources;
    const char* asked;
    bool seeded;
  } cases[] = {
      {{system_fills, urandom_fills, kernel_fills}, "su", true},
      {{system_none, urandom_fills, kernel_fills}, "su", true},
      {{system_fills, urandom_none, kernel_fills}, "su", true},
      {{system_none, urandom_none, kernel_fills}, "suk", true},
      {{system_none, urandom_none, kernel_none}, "suk", false},
  };
  for (const Case& c : cases) {
    crypto_random_use_sources(&c.sources);
    g_asked.clear();
    EXPECT_EQ(crypto_random_seed(), c.seeded) << c.asked;
    EXPECT_EQ(g_asked, c.asked);
  }
  std::string log;
  // Only the last case fails every source, so the expected log line can come only from that case.
  log_dump_ring(collect_line, &log);
  EXPECT_NE(log.find("random: every entropy source failed"), std::string::npos);
  // Restores the default sources so that later tests do not inherit the stub functions.
  crypto_random_use_sources(nullptr);
}
