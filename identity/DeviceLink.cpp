// The device link through which another device joins the user's devices:
// "qvsync://<master key>/?t=mf&st=mf&dn=<device name>". The link carries
// the master key, so neither it nor its key ever reaches a log line.
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/MasterFolderController.h"
#include "identity/MasterFolderHost.h"
#include "identity/SyncMasterFolder.h"
#include "net/ParsedURL.h"
#include "runtime/CoreLock.h"

namespace {

constexpr uint32_t kLog = 0x2000;

}  // namespace

qstring MasterFolderController::BuildLink() {
  CoreLock lock;
  const FolderKey* key = master_ ? master_->GetKey().get() : nullptr;
  if (!key || key->GetKind() != FolderKey::kUnmanaged || !key->GetSecret()) {
    // The other kind, which hands this device's identity over from a
    // device that holds it, needs the transfer of the master key.
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: no link without a master folder");
    return qstring();
  }
  qstring name = host_ ? host_->GetDeviceName() : qstring();
  return string_fmt("qvsync://%s/?t=mf&st=mf&dn=%s", key->GetSecret()->GetText().c_str(),
                    url_encode(name.c_str()).c_str());
}

int32_t MasterFolderController::ApplyLink(const qstring& link) {
  log_info(kLog | kLogDefaultBit, "Master Folder Controller: apply link");
  ParsedURL url(link.c_str());
  if (!url.valid) {
    log_info(kLog, "Master Folder Controller: cannot parse link");
    return SE_INVALID_PARAMETER;
  }
  qstring t, st;
  url.get_param("t", &t, true);
  url.get_param("st", &st, true);
  const qstring& key_text = url.host;
  if (key_text.empty() || t != "mf" || st.empty()) {
    log_info(kLog, "Master Folder Controller: invalid link");
    return SE_INVALID_PARAMETER;
  }
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(key_text.c_str());
  if (!secret || !secret->IsValid()) {
    log_info(kLog, "Master Folder Controller: invalid secret");
    return SE_INVALID_PARAMETER;
  }
  if (st == "mf") {
    CoreLock lock;
    if (master_) {
      log_info(kLog, "Master Folder Controller: invalid secret");
      return SE_MF_ALREADY_EXISTS;
    }
    return SetSecret(key_text, 60, 60);
  }
  if (st == "if") {
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: the hand-over of the master key is not available");
    return SE_UNKNOWN_ERROR;
  }
  log_info(kLog, "Master Folder Controller: invalid parameter");
  return SE_INVALID_PARAMETER;
}
