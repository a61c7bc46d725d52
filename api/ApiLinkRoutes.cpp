// The texts through which folders are shared: share links (made and parsed)
// and folder keys (checked or generated). A link carries an invitation key,
// so no link text reaches a log line.
#include <cstdint>
#include <memory>

#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "core/FolderLinks.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "identity/ShareLink.h"
#include "sync/SyncFolder.h"

int apiv2::postFolderLink(ApiCall& call) {
  if (int status =
          call.CheckParams({"askapproval", "clicklimit", "linktype", "permissions", "timelimit", "type", "#fid"}))
    return status;
  uint64_t timelimit = 0, permissions = 2, clicklimit = 0, askapproval = 0;
  qstring linktype, type;
  call.ReadUInt64("timelimit", &timelimit, true);
  if (call.ReadString("linktype", &linktype) == 0 && linktype != "https" && linktype != "qvsync")
    call.InvalidValue("linktype");
  if (call.ReadUInt64("permissions", &permissions) == 0 && (permissions < 2 || permissions > 4))
    call.InvalidValue("permissions");
  if (call.ReadUInt64("clicklimit", &clicklimit) == 0 && clicklimit > INT32_MAX) call.InvalidValue("clicklimit");
  if (call.ReadUInt64("askapproval", &askapproval) == 0 && askapproval > INT32_MAX) call.InvalidValue("askapproval");
  // The expiry is now plus the time limit: one that cannot be added to the
  // clock would wrap into the past.
  if (timelimit > static_cast<uint64_t>(INT64_MAX - seconds_clock())) call.InvalidValue("timelimit");
  call.ReadString("type", &type);
  if (call.status()) {
    log_info(0x400, "postFolderLink called with bad parameters.");
    return call.status();
  }
  SyncFolder* folder = call.FindFolder();
  if (!folder) {
    call.InvalidValue("id");
    return call.status();
  }
  if (!folder->GetFilesController()) return call.Error(9, "Folder is not ready.", 500);
  // Without "linktype" the web form is asked for; it needs a link server,
  // and no invitation is made for a link that cannot be written.
  const bool app_form = linktype == "qvsync";
  if (!app_form && ShareLinkServer().empty())
    return call.Error(2, "No share link server is set: only a 'qvsync' link can be made.", 400);
  NewFolderLink request;
  request.permissions = static_cast<int32_t>(permissions);
  request.time_limit = static_cast<int64_t>(timelimit);
  request.click_limit = static_cast<int32_t>(clicklimit);
  request.ask_approval = static_cast<int32_t>(askapproval);
  request.app_form = app_form;
  request.type = type;
  const qstring link = MakeFolderLink(*folder, request);
  // An empty text is a link that could not be made, never one answered as made.
  if (link.empty()) return call.Error(2, "The link could not be made.", 400);
  call.Data().set_string_utf8("link", link.c_str());
  return call.Success(201);
}

int apiv2::getLinkParse(ApiCall& call) {
  if (int status = call.CheckParams({"link"})) return status;
  qstring text;
  call.ReadString("link", &text, true);
  if (call.status()) return call.status();
  const ShareLink link(text);
  if (!link.IsValid()) {
    call.InvalidValue("link");
    return call.status();
  }
  ShareLinkToJson(link, call.Data());
  return call.Success();
}

int apiv2::postSecret(ApiCall& call) {
  if (int status = call.CheckParams({"secret", "type"})) return status;
  qstring text;
  int64_t type = 0;
  const bool given = call.ReadString("secret", &text) == 0;
  call.ReadInt64("type", &type);
  if (call.status()) return call.status();
  if (!given) {
    if (type == 0) {
      text = SyncSecret::GenerateV2();
    } else if (type == 1) {
      text = SyncSecret::GenerateV3();
    } else {
      call.InvalidValue("type");
      return call.status();
    }
  }
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(text.c_str());
  if (!secret || !secret->IsValid()) {
    call.InvalidValue("secret");
    return call.status();
  }
  BencEntity& data = call.Data();
  data.set_string("secret", secret->GetText());
  // A key that is not read-write is its own read-only form; asking it for
  // one would only log a failed precondition.
  data.set_string("rosecret", secret->IsReadWrite() ? secret->GetReadOnlyText() : secret->GetText());
  const qstring encrypted = secret->GetEncryptedText();
  if (!encrypted.empty()) data.set_string("encryptsecret", encrypted);
  return call.Success();
}
