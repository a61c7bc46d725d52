// RSA keys and X509 certificates: the system's certificate form, ids and
// fingerprints across a DER round trip, PSS signatures, OAEP limits, chains.
#include "crypto/X509Cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

#include "crypto/RsaKey.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the project's Vector into a std::vector so gtest can compare the bytes and print them on
// a mismatch.
Bytes bytes(const Vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

struct KeyPair {
  std::shared_ptr<RSAPrivateKey> priv;
  std::shared_ptr<RSAPublicKey> pub;
};

// Both halves come from the same raw key, so pub verifies what priv signs. A failed generation is
// flagged, but the pair is still returned.
KeyPair make_pair() {
  RawRsaKey raw = RSAPrivateKey::Generate();
  EXPECT_TRUE(raw);
  return {RSAPrivateKey::FromRaw(raw.get()), RSAPublicKey::FromRaw(raw.get())};
}

// Key generation is slow: one pair per role, made once per test process.
const KeyPair& root_keys() {
  // Function-local static: the key is generated on the first call and then shared by every test in
  // the process.
  static KeyPair k = make_pair();
  return k;
}
const KeyPair& user_keys() {
  static KeyPair k = make_pair();
  return k;
}

// Fills 32 bytes with seed + 13·i, wrapping modulo 256; id_bytes(1) starts 01 0e 1b 28. Different
// seeds give different ids, so each test's certificate names are distinct.
Bytes id_bytes(uint8_t seed) {
  Bytes id(32);
  for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(seed + i * 13);
  return id;
}

// Returns the raw bytes of the first entry with this nid, with no character-set conversion, or an
// empty string when there is no such entry.
std::string name_text(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

// ASN1_TIME_to_tm yields UTC fields, so timegm, not mktime, keeps the result independent of the
// local time zone.
int64_t asn1_seconds(const ASN1_TIME* t) {
  struct tm tm = {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return int64_t(timegm(&tm));
}

}  // namespace

TEST(X509Cert, SelfSignedCertificateHasTheSystemForm) {
  FakeClock clock;
  // A fixed wall clock makes the validity dates exact: notBefore is 600 s before it and notAfter
  // is 315360000 s after it.
  clock.set_wall_seconds(1700000000);
  Bytes id = id_bytes(1);
  auto cert = X509SyncCertificate::CreateSelfSigned(root_keys().priv, root_keys().pub, id.data(), id.size(), 7);
  ASSERT_TRUE(cert && cert->IsValid());
  EXPECT_TRUE(cert->GetPrivateKey());

  Bytes expected_id = id;
  // The subject id is the 32 id bytes followed by the serial as 8 big-endian bytes: 7 becomes 00
  // 00 00 00 00 00 00 07, 40 bytes in all. The issuer id is the same because the certificate is
  // self-signed.
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0, 7}) expected_id.push_back(b);
  EXPECT_EQ(bytes(cert->GetSubjectId()), expected_id);
  EXPECT_EQ(bytes(cert->GetIssuerId()), expected_id);
  EXPECT_EQ(bytes(cert->GetSubjectCN()), id);

  const X509* x = cert->GetX509();
  EXPECT_EQ(X509_get_version(x), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 7);
  const X509_NAME* subject = X509_get_subject_name(x);
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  // The subject holds exactly two entries: the base32 text of the raw id as common name, and the
  // serial as decimal text.
  EXPECT_EQ(name_text(subject, NID_commonName), std::string(base32_encode(id.data(), id.size())));
  EXPECT_EQ(name_text(subject, NID_serialNumber), "7");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);
  EXPECT_EQ(asn1_seconds(X509_get0_notBefore(x)), 1700000000 - 600);
  EXPECT_EQ(asn1_seconds(X509_get0_notAfter(x)), 1700000000 + 315360000);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);

  X509* mx = const_cast<X509*>(x);
  int crit = 0;
  // X509_get_ext_d2i decodes a fresh BASIC_CONSTRAINTS that the caller must free, and reports the
  // extension's critical flag through crit.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(mx, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(crit, 1);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(mx), uint32_t(KU_KEY_CERT_SIGN | KU_DIGITAL_SIGNATURE));
  // Self-signed: the certificate's signature checks against the root's own public key.
  EXPECT_EQ(X509_verify(mx, root_keys().pub->GetKey()), 1);
}

TEST(X509Cert, DerRoundTripKeepsIdsAndFingerprint) {
  Bytes id = id_bytes(2);
  // The all-ones serial is above INT64_MAX, so any signed 64-bit step in the encoding would change
  // the last 8 bytes of the subject id.
  auto cert = X509SyncCertificate::CreateSelfSigned(root_keys().priv, root_keys().pub, id.data(), id.size(),
                                                    0xFFFFFFFFFFFFFFFFull);
  ASSERT_TRUE(cert);
  SerializedBlob der = cert->Serialize();
  ASSERT_EQ(der.status, 0);
  // A certificate decoded from DER carries no private key, only what the DER holds.
  X509SyncCertificate back(der.bytes.begin(), size_t(der.bytes.size()));
  ASSERT_TRUE(back.IsValid());
  EXPECT_FALSE(back.GetPrivateKey());
  EXPECT_EQ(bytes(back.GetSubjectId()), bytes(cert->GetSubjectId()));
  EXPECT_EQ(bytes(back.GetIssuerId()), bytes(cert->GetIssuerId()));
  Bytes tail(cert->GetSubjectId().end() - 8, cert->GetSubjectId().end());
  EXPECT_EQ(tail, Bytes(8, 0xFF));  // the full 64-bit serial survives the text form
  ASSERT_EQ(cert->GetFingerprint()->size(), 32);
  EXPECT_EQ(bytes(*back.GetFingerprint()), bytes(*cert->GetFingerprint()));
  // Serializing the decoded copy must reproduce the original DER byte for byte.
  EXPECT_EQ(bytes(back.Serialize().bytes), bytes(der.bytes));

  // Not a certificate: garbage, a cut copy, trailing bytes.
  Bytes good = bytes(der.bytes);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  // Each input must leave an invalid object whose Serialize reports -1 and whose fingerprint
  // pointer is non-null but empty. A single missing byte and a single extra byte must both be
  // caught.
  for (const Bytes& bad : {Bytes{1, 2, 3}, cut, trailing}) {
    X509SyncCertificate c(bad.data(), bad.size());
    EXPECT_FALSE(c.IsValid());
    EXPECT_EQ(c.Serialize().status, -1);
    EXPECT_TRUE(c.GetFingerprint()->empty());
  }
}

TEST(X509Cert, PssSignaturesWithSalt20) {
  Bytes id = id_bytes(3);
  auto cert = X509SyncCertificate::CreateSelfSigned(root_keys().priv, root_keys().pub, id.data(), id.size(), 1);
  ASSERT_TRUE(cert);
  const std::string msg = "access list entries";
  const auto* m = reinterpret_cast<const uint8_t*>(msg.data());
  Vector<uint8_t> sig = cert->Sign(m, msg.size());
  // 256 bytes is the modulus length of the 2048-bit root key.
  ASSERT_EQ(sig.size(), 256);

  // Verified by a copy that holds only the public key.
  SerializedBlob der = cert->Serialize();
  X509SyncCertificate verifier(der.bytes.begin(), size_t(der.bytes.size()));
  EXPECT_TRUE(verifier.VerifySignature(m, msg.size(), sig.begin(), 256));
  Bytes flipped_msg(m, m + msg.size());
  flipped_msg[0] ^= 1;
  EXPECT_FALSE(verifier.VerifySignature(flipped_msg.data(), flipped_msg.size(), sig.begin(), 256));
  Bytes s = bytes(sig);
  s[100] ^= 0x10;
  EXPECT_FALSE(verifier.VerifySignature(m, msg.size(), s.data(), 256));
  // Signature lengths of 255 and 257 are refused even when the bytes are otherwise right.
  EXPECT_FALSE(verifier.VerifySignature(m, msg.size(), sig.begin(), 255));
  Bytes longer = bytes(sig);
  longer.push_back(0);
  EXPECT_FALSE(verifier.VerifySignature(m, msg.size(), longer.data(), 257));

  // The salt is exactly 20 bytes: a verifier pinned to another length refuses.
  uint8_t digest[32];
  unsigned int dlen = 0;
  ASSERT_EQ(EVP_Digest(m, msg.size(), digest, &dlen, EVP_sha256(), nullptr), 1);
  // The signature is checked directly through OpenSSL with a fixed salt length: only 20 verifies,
  // while 32 and 0 must fail, which pins the salt length the signer uses.
  for (int salt : {20, 32, 0}) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(root_keys().pub->GetKey(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt), 0);
    // Because the signature digest is set to SHA-256, EVP_PKEY_verify takes the precomputed
    // digest, not the message.
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig.begin(), 256, digest, dlen) == 1, salt == 20) << salt;
    EVP_PKEY_CTX_free(ctx);
  }

  // Without a private key nothing is signed.
  uint64_t asserts = assert_failed_count();
  EXPECT_TRUE(verifier.Sign(m, msg.size()).empty());
  EXPECT_GT(assert_failed_count(), asserts);

  // A certificate that did not decode (peer data) answers false, no abort.
  X509SyncCertificate broken(s.data(), 10);
  EXPECT_FALSE(broken.VerifySignature(m, msg.size(), sig.begin(), 256));
}

TEST(X509Cert, IssuedCertificatesAndChains) {
  FakeClock clock;
  Bytes root_id = id_bytes(4), user_id = id_bytes(5);
  auto root =
      X509SyncCertificate::CreateSelfSigned(root_keys().priv, root_keys().pub, root_id.data(), root_id.size(), 1);
  ASSERT_TRUE(root);
  // The same subject key and id are issued twice, as a non-CA certificate (serial 9) and as a CA
  // certificate (serial 10), so the only difference is the CA flag.
  auto user = X509SyncCertificate::CreateWithIssuer(*root, user_keys().pub, user_id.data(), user_id.size(), false, 9);
  auto authority =
      X509SyncCertificate::CreateWithIssuer(*root, user_keys().pub, user_id.data(), user_id.size(), true, 10);
  ASSERT_TRUE(user && authority);
  EXPECT_FALSE(user->GetPrivateKey());
  EXPECT_EQ(bytes(user->GetIssuerId()), bytes(root->GetSubjectId()));
  EXPECT_EQ(bytes(user->GetSubjectCN()), user_id);
  EXPECT_EQ(X509_get_key_usage(const_cast<X509*>(user->GetX509())),
            uint32_t(KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_DIGITAL_SIGNATURE));
  // A non-CA certificate carries no basic-constraints extension at all, rather than one with the
  // CA flag cleared.
  EXPECT_EQ(X509_get_ext_by_NID(user->GetX509(), NID_basic_constraints, -1), -1);

  // Only a CA certificate verifies signatures.
  user->SetPrivateKey(user_keys().priv);
  authority->SetPrivateKey(user_keys().priv);
  const uint8_t msg[] = "x";
  Vector<uint8_t> sig = user->Sign(msg, 1);
  ASSERT_EQ(sig.size(), 256);
  EXPECT_FALSE(user->VerifySignature(msg, 1, sig.begin(), 256));
  EXPECT_TRUE(authority->VerifySignature(msg, 1, sig.begin(), 256));

  // An issuer without its private key issues nothing.
  SerializedBlob root_der = root->Serialize();
  // The root decoded from DER has no private key, so issuing through it must return nullptr.
  X509SyncCertificate root_public(root_der.bytes.begin(), size_t(root_der.bytes.size()));
  EXPECT_EQ(
      X509SyncCertificate::CreateWithIssuer(root_public, user_keys().pub, user_id.data(), user_id.size(), false, 2),
      nullptr);

  int error = -1;
  EXPECT_TRUE(user->VerifyChain({root}, X509_PURPOSE_SMIME_SIGN, &error));
  EXPECT_EQ(error, X509_V_OK);
  EXPECT_FALSE(user->VerifyChain({}, X509_PURPOSE_SMIME_SIGN, &error));
  EXPECT_EQ(error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // other_root has the root's name and id but a different key, so the issuer name matches while
  // the signature check fails.
  auto other_root =
      X509SyncCertificate::CreateSelfSigned(user_keys().priv, user_keys().pub, root_id.data(), root_id.size(), 1);
  EXPECT_FALSE(user->VerifyChain({other_root}, X509_PURPOSE_SMIME_SIGN, &error));
  // The clock is moved one second past the issued lifetime, so the same chain that verified above
  // now reports an expired certificate.
  clock.advance_seconds(kCertLifetimeSeconds + 1);
  EXPECT_FALSE(user->VerifyChain({root}, X509_PURPOSE_SMIME_SIGN, &error));
  EXPECT_EQ(error, X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(RsaKey, OaepLimitAndRoundTrip) {
  const KeyPair& k = user_keys();
  ASSERT_EQ(k.pub->GetSize(), 256);
  // 214 bytes is the longest plaintext that Encrypt takes with the 256-byte key; the 215-byte case
  // below is refused with an assertion.
  Bytes secret(214);
  for (size_t i = 0; i < secret.size(); i++) secret[i] = uint8_t(i);
  Vector<uint8_t> ct = k.pub->Encrypt(secret.data(), secret.size());
  ASSERT_EQ(ct.size(), 256);
  EXPECT_EQ(bytes(k.priv->Decrypt(ct.begin(), 256)), secret);

  uint64_t asserts = assert_failed_count();
  Bytes too_long(215, 7);
  EXPECT_TRUE(k.pub->Encrypt(too_long.data(), too_long.size()).empty());
  EXPECT_GT(assert_failed_count(), asserts);

  Bytes tampered = bytes(ct);
  tampered[5] ^= 1;
  // A flipped ciphertext bit, a 255-byte input and decryption under the other key each return
  // empty rather than wrong plaintext.
  EXPECT_TRUE(k.priv->Decrypt(tampered.data(), 256).empty());
  EXPECT_TRUE(k.priv->Decrypt(ct.begin(), 255).empty());
  EXPECT_TRUE(root_keys().priv->Decrypt(ct.begin(), 256).empty());  // another key
}

TEST(RsaKey, Pkcs1DerRoundTrip) {
  const KeyPair& k = user_keys();
  SerializedBlob pub = k.pub->Serialize();
  SerializedBlob priv = k.priv->Serialize();
  ASSERT_EQ(pub.status, 0);
  ASSERT_EQ(priv.status, 0);
  // PKCS#1 RSAPublicKey: SEQUENCE { modulus, exponent 65537 }.
  Bytes p = bytes(pub.bytes);
  // 270 bytes is 30 82 01 0a, then 02 82 01 01, then a 00 sign byte with the 256-byte modulus,
  // then the 5-byte exponent 02 03 01 00 01.
  ASSERT_EQ(p.size(), 270u);
  EXPECT_EQ(Bytes(p.end() - 5, p.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
  // PKCS#1 RSAPrivateKey: SEQUENCE { version 0, modulus INTEGER, ... }
  // (a PKCS#8 wrapper would have an algorithm SEQUENCE after the version).
  Bytes q = bytes(priv.bytes);
  ASSERT_GT(q.size(), 8u);
  // Bytes 4 to 7 follow the 4-byte outer SEQUENCE header: 02 01 00 is version 0, and the next 02
  // starts the modulus INTEGER.
  EXPECT_EQ(Bytes(q.begin() + 4, q.begin() + 8), (Bytes{0x02, 0x01, 0x00, 0x02}));

  RSAPublicKey pub2(p.data(), p.size());
  RSAPrivateKey priv2(q.data(), q.size());
  ASSERT_TRUE(pub2.IsValid() && priv2.IsValid());
  EXPECT_EQ(bytes(pub2.Serialize().bytes), p);
  EXPECT_EQ(bytes(priv2.Serialize().bytes), q);
  Bytes msg = {1, 2, 3};
  Vector<uint8_t> ct = pub2.Encrypt(msg.data(), msg.size());
  EXPECT_EQ(bytes(priv2.Decrypt(ct.begin(), size_t(ct.size()))), msg);

  // Garbage, a private key read as public, and trailing bytes are refused.
  Bytes trailing = p;
  trailing.push_back(0);
  // The private DER q, read as a public key, must be refused; the public form takes only SEQUENCE
  // { modulus, exponent }.
  for (const Bytes& bad : {Bytes{0x30, 0x00}, q, trailing}) {
    RSAPublicKey key(bad.data(), bad.size());
    EXPECT_FALSE(key.IsValid());
    EXPECT_EQ(key.Serialize().status, -1);
    EXPECT_TRUE(key.Encrypt(msg.data(), msg.size()).empty());
  }
  // The reverse direction is refused too: public DER does not load as a private key.
  RSAPrivateKey bad_priv(p.data(), p.size());
  EXPECT_FALSE(bad_priv.IsValid());
}
