// A managed folder key as the layers below the access list see one: the
// kind, the user whose versions it writes and the list it holds, over a
// second-generation key's signatures, so that a test needs no certificates
// to make a managed folder's files and transfers.
#pragma once

#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"

class ManagedStandInKey : public FolderKey {
 public:
  explicit ManagedStandInKey(uint8_t seed = 3) {
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 7 + seed);
    inner_ = CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
  }
  bool IsValid() const override { return inner_->IsValid(); }
  int GetKind() const override { return kManaged; }
  Vector<uint8_t> GetShareId() const override { return inner_->GetShareId(); }
  bool CanWrite() const override { return inner_->CanWrite(); }
  bool VerifyEntry(const SignableEntry& e) const override { return inner_->VerifyEntry(e); }
  bool SignEntry(SignableEntry& e, bool update) const override { return inner_->SignEntry(e, update); }
  Vector<uint8_t> GetUserId() const override {
    Vector<uint8_t> id;
    id.append(reinterpret_cast<const uint8_t*>(user.data()), user.size());
    return id;
  }
  bool CanEncrypt() const override { return false; }
  bool IsV3() const override { return inner_->IsV3(); }
  std::shared_ptr<SyncSecret> GetSecret() const override { return inner_->GetSecret(); }
  bool Save(BencEntity& dict) const override { return inner_->Save(dict); }
  bool IsInvitation() const override { return false; }
  Vector<uint8_t> GetReadOnlyId() const override { return inner_->GetReadOnlyId(); }
  const FolderAccessCheck* GetAccessCheck() const override { return access_check; }

  std::string user = std::string(32, 'A');
  const FolderAccessCheck* access_check = nullptr;

 private:
  std::shared_ptr<FolderKey> inner_;
};
