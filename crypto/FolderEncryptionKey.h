// The key of one connection's encryption handler: the folder key with the
// connection's type, supplying the user name and password of the SRP
// handshake. Type 1 joins devices that can read the folder; type 4 is used
// when either side holds only the encrypted key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/FolderKey.h"
#include "foundation/templates.h"

class EncryptionKey {
 public:
  virtual ~EncryptionKey() = default;
  // 0 for a folder encryption key (the only kind).
  virtual int GetKeyClass() const = 0;
  virtual std::shared_ptr<FolderKey> GetFolderKey() const = 0;
  virtual void SetFolderKey(const std::shared_ptr<FolderKey>& key) = 0;
  virtual uint32_t GetType() const = 0;
  // The tag for log lines (never the key itself).
  virtual qstring GetKeyText() const = 0;
  virtual Vector<uint8_t> GetSrpPassword() const = 0;
  virtual Vector<uint8_t> GetSrpUser() const = 0;
};

constexpr uint32_t kConnectionReaders = 1;
constexpr uint32_t kConnectionEncrypted = 4;

class FolderEncryptionKey : public EncryptionKey {
 public:
  // Empty: no folder key, type 0.
  FolderEncryptionKey() = default;
  FolderEncryptionKey(const std::shared_ptr<FolderKey>& key, uint32_t type) : folder_key_(key), type_(type) {}

  int GetKeyClass() const override { return 0; }
  std::shared_ptr<FolderKey> GetFolderKey() const override { return folder_key_; }
  void SetFolderKey(const std::shared_ptr<FolderKey>& key) override { folder_key_ = key; }
  uint32_t GetType() const override { return type_; }
  // The secret's short id, "undefined" without a folder key.
  qstring GetKeyText() const override;
  // Type 4: the share key (the only secret an encrypted holder has);
  // otherwise the read-access key.
  Vector<uint8_t> GetSrpPassword() const override;
  // The folder's share id.
  Vector<uint8_t> GetSrpUser() const override { return GetShareId(); }

  Vector<uint8_t> GetShareId() const;
  // The folder key is unmanaged and its secret is of the encrypted kind.
  bool IsEncryptedKey() const;
  // 4 when the peer's type is 4 or this side holds only the encrypted key,
  // else 1.
  void SetType(uint32_t peer_type);

  // The key of an accepted connection whose handshake names this share id:
  // over the first running folder's key (FolderKeyRegistry.h) with that
  // share id, its type set from the peer's type as by SetType. Null when no
  // folder matches.
  static std::shared_ptr<FolderEncryptionKey> FindByShareId(const uint8_t* id, size_t length, uint32_t peer_type);

 private:
  std::shared_ptr<FolderKey> folder_key_;
  uint32_t type_ = 0;
};
