// Readers and reply parts the folder, device and link actions share: the
// master folder's record of a "folderid", a folder's key text, the key
// fields and a core error code with its text.
#include "DesktopUI/WebActions.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/bencoding.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"
#include "sync/SyncFolder.h"

bool ParseFolderId(const char* text, uint64_t* id) {
  // Digits only: the number reader would also take a sign or spaces.
  return text && *text >= '0' && *text <= '9' && parse_uint64(text, id) == kParseOk;
}

MdFolderInfo* FindFolderInfoParam(const ActionCall& call) {
  uint64_t id = 0;
  if (!ParseFolderId(call.Param("folderid"), &id)) return nullptr;
  SyncManager* manager = SyncManager::ExistingInstance();
  SyncMasterFolder* master = manager ? manager->GetMasterFolderController().GetMasterFolder() : nullptr;
  MdFolderInfo* info = master ? master->FindFolderInfo(static_cast<int64_t>(id)) : nullptr;
  return info && !info->IsRemoved() ? info : nullptr;
}

qstring GetFolderSecretText(const SyncFolder& folder) {
  const FolderKey* key = folder.GetKey().get();
  std::shared_ptr<SyncSecret> secret = key ? key->GetSecret() : nullptr;
  return secret ? secret->GetText() : qstring();
}

void AddKeyFields(BencEntity& out, const FolderKey* key) {
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  if (!secret) return;
  out.set_string_utf8("secret", secret->GetText().c_str());
  out.set_int("secrettype", static_cast<int32_t>(secret->GetType()));
  if (secret->GetType() == kSecretReadWrite) out.set_string_utf8("readonlysecret", secret->GetReadOnlyText().c_str());
  bool can_encrypt = secret->CanEncrypt();
  out.set_bool("canencrypt", can_encrypt);
  if (can_encrypt) out.set_string_utf8("encryptedsecret", secret->GetEncryptedText().c_str());
}

void SetErrorFields(BencEntity& out, int32_t code) {
  out.set_int("error", code);
  if (code == 0) return;
  qstring message;
  get_error_message(message, code);
  out.set_string_utf8("message", message.c_str());
}
