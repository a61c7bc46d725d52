// Share links made and read for the user interfaces (see FolderLinks.h).
#include "core/FolderLinks.h"

#include "crypto/FolderKey.h"
#include "foundation/bencoding.h"
#include "identity/ShareLink.h"
#include "reports/Stat.h"
#include "sync/SyncFolder.h"

qstring MakeFolderLink(SyncFolder& folder, const NewFolderLink& request) {
  const qstring link = folder.GenerateLink(request.permissions, request.time_limit, request.click_limit,
                                           request.ask_approval, request.app_form, 0);
  if (link.empty()) return link;
  // The usage statistics learn of the new link: its id and expiry from the
  // link itself, the access it gives, and the folder's synced size.
  const ShareLink parsed(link);
  int64_t count = 0, size = 0;
  folder.RuzOzuredFilesStat(&count, &size);
  const char* access = request.permissions == 2 ? "RO" : request.permissions == 4 ? "OW" : "RW";
  const FolderKey* key = folder.GetKey().get();
  Stat::ReportShareLinkCreated(link.c_str(), request.type.empty() ? "none" : request.type.c_str(), access, parsed.ttl(),
                               request.ask_approval != 0, request.click_limit, size,
                               key && key->GetKind() == FolderKey::kManaged);
  return link;
}

void ShareLinkToJson(const ShareLink& link, BencEntity& out) {
  if (!out.is_dict()) out.init_dict();
  out.set_string_utf8("link", link.link().c_str());
  out.set_string_utf8("name", link.name().c_str());
  if (!link.size_text().empty()) out.set_string_utf8("size", link.size_text().c_str());
  out.set_string_utf8("default_path", link.default_path().c_str());
  out.set_int64("ttl", link.ttl());
  out.set_bool("expired", link.IsExpired());
  out.set_int("type", link.type());
}
