// Share links a user interface asks of a folder: made with the usage
// statistics told of each one, and read back into the fields a page shows.
// The developer API and the HTML interface's actions both use them.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class BencEntity;
class ShareLink;
class SyncFolder;

struct NewFolderLink {
  int32_t permissions = 2;  // 2 read-only, 3 read-write, 4 owner
  int64_t time_limit = 0;   // seconds; 0 for none
  int32_t click_limit = 0;  // 0 for none
  int32_t ask_approval = 0;
  bool app_form = false;  // the native form rather than the web form
  qstring type;           // the page's name for the link's use ("none" when empty)
};

// The link text, reported to the usage statistics; empty when the folder
// could not make one (nothing is reported then).
qstring MakeFolderLink(SyncFolder& folder, const NewFolderLink& request);
// {"link", "name", "size" (only when the link carries one), "default_path",
// "ttl", "expired", "type"} of a link that reads.
void ShareLinkToJson(const ShareLink& link, BencEntity& out);
