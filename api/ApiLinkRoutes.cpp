// The texts through which folders are shared: share links (made and parsed)
// and folder keys (checked or generated). A link carries an invitation key,
// so no link text reaches a log line.
#include <cstdint>
#include <memory>

#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "identity/ShareLink.h"
#include "reports/Stat.h"
#include "sync/SyncFolder.h"

namespace {

// The usage statistics learn of a new link: its id and expiry from the link
// itself, the access it gives, and the folder's synced size.
void ReportLinkCreated(SyncFolder& folder, const qstring& link, const qstring& type, uint64_t permissions,
                       bool approvals, uint64_t click_limit) {
  const ShareLink parsed(link);
  int64_t count = 0, size = 0;
  folder.RuzOzuredFilesStat(&count, &size);
  const char* access = permissions == 2 ? "RO" : permissions == 4 ? "OW" : "RW";
  const FolderKey* key = folder.GetKey().get();
  Stat::ReportShareLinkCreated(link.c_str(), type.empty() ? "none" : type.c_str(), access, parsed.ttl(), approvals,
                               static_cast<int64_t>(click_limit), size,
                               key && key->GetKind() == FolderKey::kManaged);
}

}  // namespace

int apiv2::postFolderLink(ApiCall& call) {
  if (int status = call.CheckParams({"askapproval", "clicklimit", "linktype", "permissions", "timelimit", "type",
                                     "#fid"}))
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
  SyncFolder* folder = call.Folder();
  if (!folder) return call.status();
  if (!folder->GetFilesController()) return call.Error(9, "Folder is not ready.", 500);
  // Without "linktype" the web form is asked for; it needs a link server,
  // and no invitation is made for a link that cannot be written.
  const bool app_form = linktype == "qvsync";
  if (!app_form && ShareLinkServer().empty())
    return call.Error(2, "No share link server is set: only a 'qvsync' link can be made.", 400);
  const qstring link = folder->GenerateLink(static_cast<int32_t>(permissions), static_cast<int64_t>(timelimit),
                                            static_cast<int32_t>(clicklimit), static_cast<int32_t>(askapproval),
                                            app_form, 0);
  // An empty text is a link that could not be made, never one answered as made.
  if (link.empty()) return call.Error(2, "The link could not be made.", 400);
  ReportLinkCreated(*folder, link, type, permissions, askapproval != 0, clicklimit);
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
  BencEntity& data = call.Data();
  data.set_string_utf8("link", link.link().c_str());
  data.set_string_utf8("name", link.name().c_str());
  if (!link.size_text().empty()) data.set_string_utf8("size", link.size_text().c_str());
  data.set_string_utf8("default_path", link.default_path().c_str());
  data.set_int64("ttl", link.ttl());
  data.set_bool("expired", link.IsExpired());
  data.set_int("type", link.type());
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
