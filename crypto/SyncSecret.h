// Folder keys as text ("secrets") in their three generations: what each text
// form holds, every value derived from it (read-only and encrypted forms,
// share key, share id, Ed25519 pair, content key), the optional address
// suffix "@host:port", and the generation of new keys.
//
// The key bytes and texts here are secrets: they never go into a log line
// (GetShortId gives the tag that log lines use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/templates.h"

enum SyncSecretType : uint32_t {
  kSecretInvalid = 0,
  kSecretReadWrite = 1,
  kSecretReadOnly = 2,
  kSecretInvitation = 3,
  kSecretEncrypted = 4,
};

// "invalid", "read-write", "read-only", "invitation", "encrypted", else "unknown".
const char* SyncSecretTypeName(uint32_t type);

class SyncSecret {
 public:
  // The first generation that accepts the text (tried third, second, first),
  // or null.
  static std::shared_ptr<SyncSecret> Parse(const char* text);
  // New read-write texts: a letter and the Base32 text of 20 random bytes;
  // empty when the random source fails.
  static qstring GenerateV3();          // "D", third generation
  static qstring GenerateMaster();      // "M", the user's master folder
  static qstring GenerateV2();          // "A", second generation
  static qstring GenerateInvitation();  // "C", second-generation invitation
  // "%02X%02X" of the last two bytes of the share id: the tag for log lines.
  static qstring GetShortId(const SyncSecret& secret);

  virtual ~SyncSecret();
  SyncSecret(const SyncSecret&) = delete;
  SyncSecret& operator=(const SyncSecret&) = delete;

  virtual bool IsValid() const { return type_ != kSecretInvalid; }
  virtual bool IsReadWrite() const { return type_ == kSecretReadWrite; }
  virtual bool IsInvitation() const { return type_ == kSecretInvitation; }
  virtual bool IsMasterKey() const;
  virtual uint32_t GetType() const { return type_; }
  virtual const Vector<uint8_t>& GetShareKey() const { return share_key_; }
  // The SRP password between readers: third generation the read-only bytes,
  // otherwise the share key.
  virtual const Vector<uint8_t>& GetReadAccessKey() const { return share_key_; }
  virtual const Vector<uint8_t>& GetShareId() const { return share_id_; }
  // The key text with its address suffix ("%s@%s:%d") when it has a host.
  virtual qstring GetText() const;
  virtual qstring GetReadOnlyText() const;
  virtual qstring GetEncryptedText() const = 0;
  virtual qstring GetHost() const { return host_; }
  virtual uint16_t GetPort() const { return port_; }
  // 64-byte signature of a 20-byte digest; empty without the private key.
  virtual Vector<uint8_t> Sign(const uint8_t* digest, size_t length) const = 0;
  virtual bool Verify(const uint8_t* digest, size_t length, const uint8_t* signature,
                      size_t signature_length) const = 0;
  // Accepts a peer's public key when it matches this key's own bytes.
  virtual bool SetPublicKey(const uint8_t* key, size_t length) = 0;
  virtual Vector<uint8_t> GetPublicKey() const = 0;
  virtual bool CanSign() const = 0;
  virtual bool CanEncrypt() const = 0;
  // The 16-byte key of enciphered entry parts (only when CanEncrypt).
  virtual Vector<uint8_t> GetContentKey() const = 0;
  virtual bool IsV3() const = 0;
  virtual bool HasNoAddress() const { return false; }
  virtual qstring MakeReadOnlyText() const = 0;

  // Fills key text, host and port from a text that may end "@host:port".
  void SplitAddress(const char* text);

 protected:
  SyncSecret() = default;
  // `text` followed by the address suffix when there is a host.
  qstring WithAddress(const qstring& text) const;

  qstring key_text_;
  Vector<uint8_t> read_write_;
  Vector<uint8_t> read_only_;
  Vector<uint8_t> share_key_;
  Vector<uint8_t> share_id_;
  qstring host_;
  uint16_t port_ = 0;
  uint32_t type_ = kSecretInvalid;
};

// 32 Base32 characters (read-write), "R" + 32 (read-only), 16 (invitation),
// or 41 or more Base64 characters (custom; read-only when the bytes begin
// "RONLY"). Share key by SHA-256 chunks, share id = SHA-256.
class SyncSecret_v1 : public SyncSecret {
 public:
  explicit SyncSecret_v1(const char* text);

  qstring GetEncryptedText() const override { return qstring(); }
  Vector<uint8_t> Sign(const uint8_t*, size_t) const override { return Vector<uint8_t>(); }
  // First-generation keys carry no key pair: every signature is accepted.
  bool Verify(const uint8_t*, size_t, const uint8_t*, size_t) const override { return true; }
  bool SetPublicKey(const uint8_t*, size_t) override { return true; }
  Vector<uint8_t> GetPublicKey() const override { return Vector<uint8_t>(); }
  bool CanSign() const override { return false; }
  bool CanEncrypt() const override { return false; }
  Vector<uint8_t> GetContentKey() const override { return Vector<uint8_t>(); }
  bool IsV3() const override { return false; }
  bool HasNoAddress() const override { return host_.empty(); }
  qstring MakeReadOnlyText() const override;
};

// Shared by the second and third generation: the Ed25519 pair.
class SyncSecretSigned : public SyncSecret {
 public:
  Vector<uint8_t> Sign(const uint8_t* digest, size_t length) const override;
  bool Verify(const uint8_t* digest, size_t length, const uint8_t* signature, size_t signature_length) const override;
  bool CanSign() const override { return IsReadWrite(); }
  bool HasNoAddress() const override { return host_.empty(); }

 protected:
  SyncSecretSigned() = default;
  ~SyncSecretSigned() override;
  // Seed = read-write bytes zero-padded to 32.
  bool MakeKeyPair();

  Vector<uint8_t> private_key_;  // seed followed by the public key (64)
  Vector<uint8_t> public_key_;   // 32
};

// "A" + 32 (read-write), "B" + 32 (read-only), "C" + 32 (invitation).
// Read-only bytes = SHA-1 of the public key, share id = SHA-1 of the share key.
class SyncSecret_v2 : public SyncSecretSigned {
 public:
  explicit SyncSecret_v2(const char* text);

  qstring GetEncryptedText() const override { return qstring(); }
  bool SetPublicKey(const uint8_t* key, size_t length) override;
  Vector<uint8_t> GetPublicKey() const override;
  bool CanEncrypt() const override { return false; }
  Vector<uint8_t> GetContentKey() const override { return Vector<uint8_t>(); }
  bool IsV3() const override { return false; }
  qstring MakeReadOnlyText() const override;
};

// "D" or "M" + 32 (read-write), "E" + 58 (read-only), "F" + 32 (encrypted).
// Read-only bytes = Keccak-256(public key)[0..20) | Keccak-256(read-write
// bytes)[0..16); encrypted bytes = their first 20; share id = Keccak-256 of
// the share key, cut to 20 bytes.
class SyncSecret_v3 : public SyncSecretSigned {
 public:
  explicit SyncSecret_v3(const char* text);
  ~SyncSecret_v3() override;

  const Vector<uint8_t>& GetReadAccessKey() const override { return read_only_; }
  qstring GetEncryptedText() const override;
  bool SetPublicKey(const uint8_t* key, size_t length) override;
  Vector<uint8_t> GetPublicKey() const override;
  bool CanEncrypt() const override { return !read_only_.empty(); }
  Vector<uint8_t> GetContentKey() const override;
  bool IsV3() const override { return true; }
  qstring MakeReadOnlyText() const override;

 private:
  Vector<uint8_t> encrypted_;
};
