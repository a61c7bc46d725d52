// The messages the management client sends its server, built from the
// running folders: the share entries of "shares_announce", the status
// entries of "sync_status", the frame on the wire, and the text of a
// message for the log with its tokens hidden.
#pragma once

#include <cstdint>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class FolderKey;
class SyncFolder;

namespace management {

// A folder's share entry; an empty dictionary for a folder without files
// controller or key.
BencEntity ShareEntry(SyncFolder& folder);
// "share", "error" and "error_description" of a share that failed.
BencEntity ShareError(const FolderKey& key, int32_t code);
// A refused setting in the form of a share error: its name where a share's
// id would be, the refusal's code and text.
BencEntity SettingError(const qstring& name, int32_t code, const qstring& reason);
// "shares_announce" with the policy id, the shares given and the errors
// given (none: an empty list).
BencEntity SharesAnnounce(int64_t policy_id, BencEntity& shares, const BencEntity* errors = nullptr);
// "sync_status" of the running folders, or a none value when no folder
// (service folders included) moves data.
BencEntity SyncStatus();
// The 4-byte big-endian length and the bencoding of a copy of `message`
// with "ts"; false when the message cannot be bencoded.
bool Frame(const BencEntity& message, int64_t ts, Vector<uint8_t>* out);
// The message as JSON text with every token's value replaced by "***".
qstring LogText(const BencEntity& message);

}  // namespace management
