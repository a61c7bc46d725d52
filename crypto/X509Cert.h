// X509 certificates of managed folders and user identities: creation in the
// system's one form (10-year validity, subject = Base32 id + serial, CA or
// end-entity extensions, SHA-256 RSA signature), the ids derived from their
// names, fingerprints, PSS signatures and chain verification.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/ISerializable.h"
#include "crypto/RsaKey.h"
#include "foundation/templates.h"

// Validity of every certificate made here, relative to its creation time.
constexpr int64_t kCertBackdateSeconds = 600;
constexpr int64_t kCertLifetimeSeconds = 315360000;  // 3650 days
constexpr int kCertPssSaltLength = 20;

class X509SyncCertificate : public ISerializable {
 public:
  // Decodes DER; an invalid certificate when it does not decode or carries
  // no RSA key.
  X509SyncCertificate(const uint8_t* der, size_t length);
  // Wraps an OpenSSL certificate: takes it over, or copies it when `copy`.
  X509SyncCertificate(X509* cert, bool copy);
  virtual ~X509SyncCertificate();
  X509SyncCertificate(const X509SyncCertificate&) = delete;
  X509SyncCertificate& operator=(const X509SyncCertificate&) = delete;

  // A CA certificate for `id` and `serial`, signed by `private_key`; it carries
  // both keys. Null on failure.
  static std::shared_ptr<X509SyncCertificate> CreateSelfSigned(const std::shared_ptr<RSAPrivateKey>& private_key,
                                                               const std::shared_ptr<RSAPublicKey>& public_key,
                                                               const uint8_t* id, size_t id_length, uint64_t serial);
  // A certificate for `public_key` issued and signed by `issuer` (which must
  // carry its private key), CA or end-entity. It carries only the public key.
  static std::shared_ptr<X509SyncCertificate> CreateWithIssuer(const X509SyncCertificate& issuer,
                                                               const std::shared_ptr<RSAPublicKey>& public_key,
                                                               const uint8_t* id, size_t id_length, bool ca,
                                                               uint64_t serial);

  // DER; status -1 without a certificate or public key.
  SerializedBlob Serialize() const override;
  bool IsValid() const;

  // Base32-decoded common name followed by the serialNumber attribute as 8
  // bytes big-endian; cached on first use.
  const Vector<uint8_t>& GetSubjectId() const;
  const Vector<uint8_t>& GetIssuerId() const;
  // Base32-decoded common name of the subject.
  const Vector<uint8_t>& GetSubjectCN() const;
  // SHA-256 of the DER form (32 bytes); empty for an invalid certificate.
  std::shared_ptr<Vector<uint8_t>> GetFingerprint() const;

  std::shared_ptr<RSAPrivateKey> GetPrivateKey() const { return private_key_; }
  void SetPrivateKey(const std::shared_ptr<RSAPrivateKey>& key) { private_key_ = key; }
  std::shared_ptr<RSAPublicKey> GetPublicKey() const { return public_key_; }
  const X509* GetX509() const { return cert_; }

  // RSA-PSS (SHA-256, salt 20) over the bytes with the attached private key;
  // empty when there is none or a step fails.
  Vector<uint8_t> Sign(const uint8_t* bytes, size_t length) const;
  // Checks a PSS signature made that way. Only a CA certificate verifies.
  bool VerifySignature(const uint8_t* bytes, size_t length, const uint8_t* signature, size_t signature_length) const;
  // Verifies this certificate against a store holding exactly `trusted`, for
  // an OpenSSL purpose (X509_PURPOSE_*), at the time of the process clock.
  // `error` receives OpenSSL's verification error code.
  bool VerifyChain(const std::vector<std::shared_ptr<X509SyncCertificate>>& trusted, int purpose, int* error) const;

 private:
  void LoadPublicKey();

  std::shared_ptr<RSAPrivateKey> private_key_;
  std::shared_ptr<RSAPublicKey> public_key_;
  mutable Vector<uint8_t> subject_cn_;
  mutable Vector<uint8_t> subject_id_;
  mutable Vector<uint8_t> issuer_id_;
  mutable bool have_subject_cn_ = false;
  mutable bool have_subject_id_ = false;
  mutable bool have_issuer_id_ = false;
  X509* cert_ = nullptr;
};

// A certificate chain: the top first, the holder's own certificate last.
using CertificateChain = std::vector<std::shared_ptr<X509SyncCertificate>>;
