// X509 certificates over OpenSSL (see X509Cert.h).
#include "crypto/X509Cert.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"

namespace {

// Upper bound of 64 KiB on the DER input the decoding constructor accepts.
constexpr size_t kMaxCertificateBytes = 64 * 1024;

// The text of one attribute of a name; empty when missing or unreadable.
qstring name_entry(const X509_NAME* name, int nid) {
  // Only the first entry with this NID is read.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return qstring();
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  unsigned char* utf8 = nullptr;
  int n = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  if (n < 0) {
    log_error("X509: failed to get entry data for NID %d", nid);
    return qstring();
  }
  qstring text(reinterpret_cast<const char*>(utf8), size_t(n));
  // ASN1_STRING_to_UTF8 allocates the text, which is freed once copied.
  OPENSSL_free(utf8);
  return text;
}

// Base32-decoded common name, then serialNumber as 8 bytes big-endian.
Vector<uint8_t> name_id(const X509_NAME* name) {
  // The serial is parsed as decimal, and a missing or non-numeric one gives 0. For example, "258"
  // appends 00 00 00 00 00 00 01 02, so the id is the decoded name plus 8 bytes.
  Vector<uint8_t> id = base32_decode(name_entry(name, NID_commonName).c_str());
  qstring serial_text = name_entry(name, NID_serialNumber);
  uint64_t serial = strtoull(serial_text.c_str(), nullptr, 10);
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(uint8_t(serial >> shift));
  return id;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so the extension is freed on both paths.
  X509_EXTENSION_free(ext);
  return ok;
}

// The system's form of certificate. `issuer` null: self-signed.
X509* make_certificate(EVP_PKEY* signing_key, X509* issuer, EVP_PKEY* subject_key, const uint8_t* id, size_t id_length,
                       bool ca, uint64_t serial) {
  // Null keys, or a null id with a non-zero length, are refused before anything is allocated; a
  // zero-length id gives an empty common name.
  if (!signing_key || !subject_key || (!id && id_length)) return nullptr;
  X509* cert = X509_new();
  if (!cert) return nullptr;
  time_t now = time_t(get_wall_seconds());
  char serial_text[24];
  // 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator.
  snprintf(serial_text, sizeof(serial_text), "%" PRIu64, serial);
  qstring cn = base32_encode(id, id_length);
  X509_NAME* subject = X509_get_subject_name(cert);
  // The version stays 1 (the value 0), as peers' certificates have it.
  bool ok = ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
            X509_time_adj(X509_getm_notBefore(cert), -kCertBackdateSeconds, &now) &&
            X509_time_adj(X509_getm_notAfter(cert), kCertLifetimeSeconds, &now) &&
            X509_set_pubkey(cert, subject_key) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_serialNumber, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(serial_text), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject) == 1;
  // CA certificates get CA:TRUE and may sign certificates. Others get key usage only and no basic
  // constraints, so VerifySignature refuses them. For a self-signed certificate, the certificate
  // itself is the issuer in the extension context.
  if (ok && ca) {
    ok = add_extension(cert, issuer ? issuer : cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert, issuer ? issuer : cert, NID_key_usage, "critical,keyCertSign,digitalSignature");
  } else if (ok) {
    ok = add_extension(cert, issuer ? issuer : cert, NID_key_usage,
                       "critical,keyEncipherment,keyAgreement,digitalSignature");
  }
  // Signing comes last, since any later change to the fields would void the signature.
  ok = ok && X509_sign(cert, signing_key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// PSS with SHA-256 for the digest and MGF1, salt of 20 bytes.
bool set_pss(EVP_PKEY_CTX* pctx) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kCertPssSaltLength) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
}

}  // namespace

// Null, empty or over-64 KiB input is refused without parsing. A certificate followed by extra
// bytes is refused too, so the input must be exactly one DER certificate, and on failure cert_
// stays null.
X509SyncCertificate::X509SyncCertificate(const uint8_t* der, size_t length) {
  if (der && length > 0 && length <= kMaxCertificateBytes) {
    const unsigned char* p = der;
    cert_ = d2i_X509(nullptr, &p, long(length));
    if (cert_ && p != der + length) {  // trailing bytes: not one certificate
      X509_free(cert_);
      cert_ = nullptr;
    }
  }
  if (!cert_) {
    log_error("X509: failed to decode certificate");
    return;
  }
  LoadPublicKey();
}

X509SyncCertificate::X509SyncCertificate(X509* cert, bool copy) {
  // With copy false, the object takes over the caller's reference and frees it on destruction;
  // with copy true, it holds its own duplicate.
  cert_ = cert && copy ? X509_dup(cert) : cert;
  if (cert_) LoadPublicKey();
}

X509SyncCertificate::~X509SyncCertificate() { X509_free(cert_); }

void X509SyncCertificate::LoadPublicKey() {
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  public_key_ = RSAPublicKey::FromKey(key);
  qv_assert(public_key_ != nullptr);
}

// The private key is attached so that the result can sign and issue. Null is returned when
// creation fails or the result is not valid.
std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateSelfSigned(
    const std::shared_ptr<RSAPrivateKey>& private_key, const std::shared_ptr<RSAPublicKey>& public_key,
    const uint8_t* id, size_t id_length, uint64_t serial) {
  X509* cert = make_certificate(private_key ? private_key->GetKey() : nullptr, nullptr,
                                public_key ? public_key->GetKey() : nullptr, id, id_length, true, serial);
  if (!cert) {
    log_error("X509: failed to create selfsigned certificate");
    return nullptr;
  }
  auto result = std::make_shared<X509SyncCertificate>(cert, false);
  result->SetPrivateKey(private_key);
  return result->IsValid() ? result : nullptr;
}

std::shared_ptr<X509SyncCertificate> X509SyncCertificate::CreateWithIssuer(
    const X509SyncCertificate& issuer, const std::shared_ptr<RSAPublicKey>& public_key, const uint8_t* id,
    size_t id_length, bool ca, uint64_t serial) {
  // Only an issuer holding its private key can issue. The new certificate has no private key, so
  // Sign refuses it until one is set.
  if (!issuer.private_key_ || !issuer.cert_) return nullptr;
  X509* cert = make_certificate(issuer.private_key_->GetKey(), issuer.cert_,
                                public_key ? public_key->GetKey() : nullptr, id, id_length, ca, serial);
  if (!cert) {
    log_error("X509: failed to create certificate with issuer");
    return nullptr;
  }
  auto result = std::make_shared<X509SyncCertificate>(cert, false);
  return result->IsValid() ? result : nullptr;
}

SerializedBlob X509SyncCertificate::Serialize() const {
  // The error value is -1 without certificate or key, -2 for a zero length, and otherwise
  // i2d_X509's own negative result.
  if (!cert_ || !public_key_) return SerializedBlob(nullptr, 0, -1);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert_, &der);
  if (n <= 0) {
    log_error("X509: failed to serialize certificate");
    return SerializedBlob(nullptr, 0, n < 0 ? n : -2);
  }
  SerializedBlob blob(der, n, 0);
  OPENSSL_free(der);
  return blob;
}

bool X509SyncCertificate::IsValid() const { return cert_ && public_key_ && public_key_->IsValid(); }

const Vector<uint8_t>& X509SyncCertificate::GetSubjectId() const {
  // The flag is set before the work so that a failure is not retried: the empty id is cached and
  // returned on every later call.
  if (!have_subject_id_) {
    have_subject_id_ = true;
    const X509_NAME* name = cert_ ? X509_get_subject_name(cert_) : nullptr;
    if (name)
      subject_id_ = name_id(name);
    else
      log_error("X509: failed to get certificate subject");
  }
  return subject_id_;
}

const Vector<uint8_t>& X509SyncCertificate::GetIssuerId() const {
  if (!have_issuer_id_) {
    have_issuer_id_ = true;
    const X509_NAME* name = cert_ ? X509_get_issuer_name(cert_) : nullptr;
    if (name)
      issuer_id_ = name_id(name);
    else
      log_error("X509: failed to get certificate issuer");
  }
  return issuer_id_;
}

// Cached like the subject id, but holds only the decoded common name, without the serial bytes.
const Vector<uint8_t>& X509SyncCertificate::GetSubjectCN() const {
  if (!have_subject_cn_) {
    have_subject_cn_ = true;
    const X509_NAME* name = cert_ ? X509_get_subject_name(cert_) : nullptr;
    if (name)
      subject_cn_ = base32_decode(name_entry(name, NID_commonName).c_str());
    else
      log_error("X509: failed to get certificate subject");
  }
  return subject_cn_;
}

// Computed anew on each call: 32 bytes of SHA-256, or empty when there is no certificate or the
// digest fails.
std::shared_ptr<Vector<uint8_t>> X509SyncCertificate::GetFingerprint() const {
  auto out = std::make_shared<Vector<uint8_t>>();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert_ && X509_digest(cert_, EVP_sha256(), md, &n) == 1) out->append(md, n);
  return out;
}

Vector<uint8_t> X509SyncCertificate::Sign(const uint8_t* bytes, size_t length) const {
  Vector<uint8_t> out;
  // Only certificates this device holds the key of can sign.
  qv_assert(private_key_ && private_key_->IsValid());
  if (!private_key_ || !private_key_->IsValid() || (length && !bytes)) return out;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // n goes in as the buffer size and comes back as the signature length. An RSA signature must
  // equal the key size, for example 256 bytes for a 2048-bit key, or the result is discarded.
  size_t n = size_t(private_key_->GetSize());
  bool ok = md && n > 0 && EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, private_key_->GetKey()) == 1 &&
            set_pss(pctx) && out.append_uninit(int64_t(n)) && EVP_DigestSign(md, out.begin(), &n, bytes, length) == 1 &&
            n == size_t(private_key_->GetSize());
  EVP_MD_CTX_free(md);
  // Any failure returns an empty vector rather than a partial signature.
  if (!ok) out.free();
  return out;
}

bool X509SyncCertificate::VerifySignature(const uint8_t* bytes, size_t length, const uint8_t* signature,
                                          size_t signature_length) const {
  // A certificate that did not decode answers false: such certificates can
  // come from peers (access lists, chains).
  if (!cert_ || !public_key_ || !public_key_->IsValid()) {
    qv_assert(cert_ == nullptr || public_key_ != nullptr);
    log_error("X509: message verification failed");
    return false;
  }
  int critical = 0;
  // Only CA certificates may verify messages; a certificate without basic constraints, like the
  // non-CA ones made above, is refused.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert_, NID_basic_constraints, &critical, nullptr));
  if (!bc) {
    log_error("X509: failed to get certificate basic constraints");
    log_error("X509: message verification failed");
    return false;
  }
  bool is_ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  if (!is_ca) {
    log_error("X509: attempt to verify with not CA certificate");
    log_error("X509: message verification failed");
    return false;
  }
  int size = public_key_->GetSize();
  // The signature must be exactly the key size; a null message is allowed only with length 0.
  bool ok = signature && size > 0 && signature_length == size_t(size) && (bytes || !length);
  if (ok) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ok = md && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, public_key_->GetKey()) == 1 && set_pss(pctx) &&
         EVP_DigestVerify(md, signature, signature_length, bytes, length) == 1;
    EVP_MD_CTX_free(md);
  }
  if (!ok) log_error("X509: message verification failed");
  return ok;
}

bool X509SyncCertificate::VerifyChain(const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose,
                                      int* error) const {
  // The error stays X509_V_ERR_UNSPECIFIED when verification never ran: no certificate, or an
  // allocation or setup failure.
  if (error) *error = X509_V_ERR_UNSPECIFIED;
  if (!cert_) return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = store && ctx;
  // Null entries and entries without a certificate are skipped; the first add that fails stops the
  // setup.
  for (const auto& c : trusted)
    if (ok && c && c->cert_) ok = X509_STORE_add_cert(store, c->cert_) == 1;
  ok = ok && X509_STORE_CTX_init(ctx, store, cert_, nullptr) == 1 && X509_STORE_CTX_set_purpose(ctx, purpose) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Checked at the process clock's time, like the TLS contexts.
    X509_VERIFY_PARAM_set_time(param, time_t(get_wall_seconds()));
    ok = X509_verify_cert(ctx) == 1;
    int code = X509_STORE_CTX_get_error(ctx);
    if (error) *error = code;
    if (!ok) log_error("X509: cert chain verification failed: %s", X509_verify_cert_error_string(code));
  }
  // Both free calls accept null, which covers a failed setup.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}
