// Folder, invitation and request records (see MdFolderRecords.h).
#include "identity/MdFolderRecords.h"

#include <algorithm>

#include "crypto/FolderKeyIdentity.h"
#include "crypto/ManagedFolderKey.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "identity/FolderACL.h"
#include "identity/MdFields.h"
#include "sync/FolderKeyLoader.h"

namespace {

// Accepts only the upper-case Base32 alphabet, A to Z and 2 to 7, with no padding. An empty text
// is refused, so a key or id of length 0 never passes.
bool IsBase32Text(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace

bool IsRecordUserId(const qstring& text) { return text.size() <= 128 && IsBase32Text(text.data(), text.size()); }

// Two shapes are accepted, each up to 512 characters: bare Base32, or Base32, "@", a host up to an
// optional ":", then 1 to 5 digits. Example: "KEY@host:8080" passes; "KEY@host:",
// "KEY@host:123456" and "@host" fail.
bool IsRecordKeyText(const qstring& text) {
  if (text.size() > 512) return false;
  const char* p = text.data();
  size_t at = text.find('@');
  if (at == qstring::npos) return IsBase32Text(p, text.size());
  if (!IsBase32Text(p, at)) return false;
  // The first ":" after the "@" ends the host. Any later ":" falls among the port characters and
  // fails the digit check.
  size_t colon = text.find(':', at + 1);
  size_t host_end = colon == qstring::npos ? text.size() : colon;
  if (!is_host_name_text(p + at + 1, host_end - at - 1)) return false;
  if (colon == qstring::npos) return true;
  size_t digits = text.size() - colon - 1;
  if (digits == 0 || digits > 5) return false;
  for (size_t i = colon + 1; i < text.size(); i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// ---------------------------------------------------------------------------
// Invitations and requests

namespace {

// "<hex SHA-1 of the texts joined>.dat".
qstring DigestFileName(const qstring& first, const qstring& second) {
  // Both texts are hashed back to back with no separator. sha1_finish_free writes the 20-byte
  // digest and releases the hasher; its hex form plus ".dat" is the name.
  void* hasher = nullptr;
  sha1_create(&hasher);
  sha1_update(hasher, first.data(), first.size());
  sha1_update(hasher, second.data(), second.size());
  uint8_t digest[20];
  sha1_finish_free(digest, &hasher);
  return qstring(hex_encode(digest, sizeof digest) + ".dat");
}

}  // namespace

// An invitation's name hashes its key alone, with the second text empty.
qstring MdInviteInfo::FileName() const { return DigestFileName(key, qstring()); }

qstring MdRequestInfo::FileName() const { return DigestFileName(invite, user_id); }

// invite is freed before the copy, so a file without an "invite" key leaves it empty rather than
// holding an earlier value. A value of any type is copied; IsUsable rejects one that is not a
// dictionary.
int MdInviteInfo::Load(const BencEntity& dict) {
  if (!ReadRecordText(dict, "key", &key) || !ReadRecordInt(dict, "validTill", &valid_till)) return 1;
  invite.free();
  if (const BencEntity* value = dict.find("invite")) invite.copy_from(*value);
  ClearDirty();
  return 0;
}

int MdInviteInfo::Save(BencEntity& dict) const {
  WriteRecordText(dict, "key", key);
  WriteRecordInt(dict, "validTill", valid_till);
  dict.erase("invite");
  BencEntity copy;
  copy.copy_from(invite);
  // An invitation that is not a dictionary is written as an empty dictionary, so the file always
  // holds a dictionary under "invite".
  if (!copy.is_dict()) copy.init_dict();
  dict.insert("invite", copy);
  return 0;
}

// valid_till must lie strictly after now, so the default 0 is never usable at any non-negative
// time.
bool MdInviteInfo::IsUsable(int64_t now) const { return !key.empty() && invite.is_dict() && valid_till > now; }

int MdRequestInfo::Load(const BencEntity& dict) {
  if (!ReadRecordText(dict, "userId", &user_id) || !ReadRecordText(dict, "invite", &invite) ||
      !ReadRecordInt32(dict, "permissions", &permissions))
    return 1;
  ClearDirty();
  return 0;
}

int MdRequestInfo::Save(BencEntity& dict) const {
  WriteRecordText(dict, "userId", user_id);
  WriteRecordText(dict, "invite", invite);
  WriteRecordInt(dict, "permissions", permissions);
  return 0;
}

// ---------------------------------------------------------------------------
// Folders

int MdFolderInfo::Load(const BencEntity& dict) {
  // Key, list, id, status and creation time are reset first, so a failed load cannot leave an
  // earlier key or list behind. name is not reset.
  id = 0;
  status = 0;
  create_time = 0;
  key.reset();
  acl.reset();
  const BencEntity* key_dict = dict.find("key");
  if (key_dict && key_dict->is_dict()) key = LoadFolderKey(GetFolderKeyIdentity(), *key_dict);
  if (!key || !key->IsValid()) {
    key.reset();
    log_info(0x2000 | kLogDefaultBit, "MD[%04X]: Can't create key for %s", 0, "FolderInfo");
    return 1;
  }
  if (const BencEntity* acl_dict = dict.find("acl"); acl_dict && acl_dict->is_dict()) {
    // A list beside an unmanaged key has no root to hang from: it is left in
    // the file and not used. Another device wrote it, so it is no fault of
    // this program's.
    if (key->GetKind() == FolderKey::kManaged) {
      const auto& root = static_cast<const ManagedFolderKey&>(*key).GetRootCertificate();
      acl = std::make_shared<FolderACL>(root, *acl_dict, nullptr);
    } else {
      log_info(0x2000, "MD: an access list beside an unmanaged key is not used");
    }
  }
  // These fields are read after the key and list are in place, so a failure here returns 1 with
  // key and acl already set.
  if (!ReadRecordInt(dict, "id", &id) || !ReadRecordText(dict, "name", &name) ||
      !ReadRecordInt32(dict, "status", &status) || !ReadRecordInt(dict, "createTime", &create_time))
    return 1;
  ClearDirty();
  return 0;
}

int MdFolderInfo::Save(BencEntity& dict) const {
  // The "key" entry is always rewritten, as an empty dictionary when there is no key.
  dict.erase("key");
  BencEntity* key_dict = dict.set_dict("key");
  if (key) key->Save(*key_dict);
  // Only a managed key's list is written. Otherwise an "acl" entry already in dict is left
  // untouched, so a list another device put beside an unmanaged key survives the save.
  if (key && key->GetKind() == FolderKey::kManaged && acl) {
    dict.erase("acl");
    acl->Save(*dict.set_dict("acl"));
  }
  WriteRecordInt(dict, "id", id);
  WriteRecordText(dict, "name", name);
  WriteRecordInt(dict, "status", status);
  WriteRecordInt(dict, "createTime", create_time);
  return 0;
}

bool MdFolderInfo::IsValid() const {
  if (!key || !key->IsValid()) return false;
  if (key->GetKind() == FolderKey::kManaged) {
    const auto& identity = static_cast<const ManagedFolderKey&>(*key).GetIdentity();
    if (!identity || !identity->HasPrivateKeys()) return false;
  }
  return id != 0 && !name.empty() && (status == 0 || status == 1);
}

MdInviteInfo* MdFolderInfo::FindInvite(const qstring& key_text) {
  for (MdInviteInfo& i : invites)
    if (i.key == key_text) return &i;
  return nullptr;
}

MdRequestInfo* MdFolderInfo::FindRequest(const qstring& user_id, const qstring& invite) {
  for (MdRequestInfo& r : requests)
    if (r.user_id == user_id && r.invite == invite) return &r;
  return nullptr;
}

void MdFolderInfo::AddInvite(const MdInviteInfo& invite) {
  // The folder is marked dirty, and the appended record keeps the dirty state it came with. An
  // unusable invitation, or one whose key is already listed, is dropped without notice.
  if (!invite.IsUsable(seconds_clock()) || FindInvite(invite.key)) return;
  invites.push_back(invite);
  MarkDirty();
}

void MdFolderInfo::RemoveInvite(const qstring& key_text) {
  auto it = std::find_if(invites.begin(), invites.end(), [&](const MdInviteInfo& i) { return i.key == key_text; });
  if (it != invites.end()) invites.erase(it);
}

// The folder's own dirty flag is left as it is; every record in the new list is marked so that
// each one is written.
void MdFolderInfo::SetInvites(const std::vector<MdInviteInfo>& list) {
  invites = list;
  for (MdInviteInfo& i : invites) i.MarkDirty();
}

// Duplicates are found by the (user_id, invite) pair alone, so a second answer for the same pair
// is dropped even when its permissions differ.
void MdFolderInfo::AddRequest(const MdRequestInfo& request) {
  if (FindRequest(request.user_id, request.invite)) return;
  requests.push_back(request);
  MarkDirty();
}

void MdFolderInfo::RemoveRequest(const qstring& user_id, const qstring& invite) {
  auto it = std::find_if(requests.begin(), requests.end(),
                         [&](const MdRequestInfo& r) { return r.user_id == user_id && r.invite == invite; });
  if (it != requests.end()) requests.erase(it);
}

void MdFolderInfo::SetRequests(const std::vector<MdRequestInfo>& list) {
  requests = list;
  for (MdRequestInfo& r : requests) r.MarkDirty();
}

bool MdFolderInfo::IsDirtyWithChildren(bool with_children) const {
  if (IsDirty()) return true;
  if (!with_children) return false;
  for (const MdInviteInfo& i : invites)
    if (i.IsDirty()) return true;
  for (const MdRequestInfo& r : requests)
    if (r.IsDirty()) return true;
  return false;
}

void MdFolderInfo::ClearDirtyWithChildren(bool with_children) {
  ClearDirty();
  if (!with_children) return;
  for (MdInviteInfo& i : invites) i.ClearDirty();
  for (MdRequestInfo& r : requests) r.ClearDirty();
}
