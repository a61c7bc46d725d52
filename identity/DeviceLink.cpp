// The device link through which another device joins the user's devices:
// "qvsync://<key>/?t=mf&st=<kind>&dn=<device name>". Kind "mf" carries the
// master key; kind "if" carries a transfer key under which the device that
// built it waits for the master key. Neither a link nor a key text ever
// reaches a log line.
#include "identity/DeviceLink.h"

#include <cctype>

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

qstring FormatDeviceLink(const DeviceLink& link) {
  return string_fmt("qvsync://%s/?t=mf&st=%s&dn=%s", link.key_text.c_str(), link.kind.c_str(),
                    url_encode(link.device_name.c_str()).c_str());
}

int32_t ParseDeviceLink(const qstring& text, DeviceLink* out) {
  ParsedURL url(text.c_str());
  if (!url.valid) {
    log_info(kLog, "Master Folder Controller: cannot parse link");
    return SE_INVALID_PARAMETER;
  }
  qstring t;
  DeviceLink link;
  url.get_param("t", &t, true);
  url.get_param("st", &link.kind, true);
  url.get_param("dn", &link.device_name, true);
  link.key_text = url.host;
  if (link.key_text.empty() || t != "mf" || link.kind.empty()) {
    log_info(kLog, "Master Folder Controller: invalid link");
    return SE_INVALID_PARAMETER;
  }
  // A key text is letters and digits only: the key reader stops at its own
  // length, so a text with more after it (credentials, a port) would pass.
  bool plain = true;
  for (char c : link.key_text) plain = plain && isalnum(static_cast<unsigned char>(c));
  std::shared_ptr<SyncSecret> secret = plain ? SyncSecret::Parse(link.key_text.c_str()) : nullptr;
  if (!secret || !secret->IsValid()) {
    log_info(kLog, "Master Folder Controller: invalid secret");
    return SE_INVALID_PARAMETER;
  }
  *out = std::move(link);
  return 0;
}

qstring MasterFolderController::BuildLink() {
  CoreLock lock;
  qstring key_text;
  const char* kind = "mf";
  if (!master_) {
    // This device waits for the master key under a new transfer key.
    transfer_ = SyncTransferSecret::CreateWithNewKey(this);
    if (transfer_) key_text = transfer_->GetKeyText();
    kind = "if";
  } else {
    const FolderKey* key = master_->GetKey().get();
    if (key && key->GetKind() == FolderKey::kUnmanaged && key->GetSecret()) key_text = key->GetSecret()->GetText();
  }
  if (key_text.empty()) {
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: no key for a link");
    return qstring();
  }
  return FormatDeviceLink({key_text, kind, host_ ? host_->GetDeviceName() : qstring()});
}

int32_t MasterFolderController::ApplyLink(const qstring& link) {
  log_info(kLog | kLogDefaultBit, "Master Folder Controller: apply link");
  DeviceLink parsed;
  if (int32_t error = ParseDeviceLink(link, &parsed)) return error;
  const qstring& key_text = parsed.key_text;
  const qstring& st = parsed.kind;
  if (st == "mf") {
    CoreLock lock;
    if (master_) {
      log_info(kLog, "Master Folder Controller: invalid secret");
      return SE_MF_ALREADY_EXISTS;
    }
    return SetSecret(key_text, 60, 60);
  }
  if (st == "if") {
    CoreLock lock;
    if (!master_) {
      const int32_t error = SetSecret(qstring(), 60, 60);
      if (error != 0) {
        log_info(kLog | kLogDefaultBit, "Master Folder Controller: cannot create master folder (error: %d)", error);
        return error;
      }
    }
    const FolderKey* key = master_ ? master_->GetKey().get() : nullptr;
    std::shared_ptr<SyncTransferSecret> transfer = SyncTransferSecret::Create(key_text, this);
    if (!key || !key->GetSecret() || !transfer) {
      log_info(kLog | kLogDefaultBit, "Master Folder Controller: invalid secret");
      return SE_UNKNOWN_ERROR;
    }
    transfer_ = std::move(transfer);
    transfer_->SendSecret(key->GetSecret()->GetText(), "ms");
    return 0;
  }
  log_info(kLog, "Master Folder Controller: invalid parameter");
  return SE_INVALID_PARAMETER;
}

int32_t MasterFolderController::OnSecretReceived(SyncTransferSecret* transfer, const qstring& secret,
                                                 const qstring& data) {
  qv_assert(transfer == transfer_.get());
  if (transfer != transfer_.get() || data != "ms") {
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: received key refused");
    return SE_INVALID_PARAMETER;
  }
  return SetSecret(secret, 60, 60);
}

void MasterFolderController::OnTransferError(SyncTransferSecret*, int32_t code) {
  if (code != 0) log_info(kLog | kLogDefaultBit, "Master Folder Controller: transfer ended with error %d", code);
}
