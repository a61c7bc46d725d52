// Access change records (see ACLEventNotification.h).
#include "EventNotifications/ACLEventNotification.h"

#include "crypto/FolderAccessList.h"
#include "crypto/ManagedFolderKey.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "sync/SyncFolder.h"

namespace {

// The access value meaning "none", which has no signer and so no author name.
constexpr int kAccessNone = 1;

}  // namespace

bool ACLEventNotification::Init(SyncFolder* folder, const AccessListEntry* entry, int access) {
  qv_assert(folder);
  // With no folder, nothing is filled and the call still answers true.
  if (!folder) return true;
  folder_id_ = folder->GetId();
  access_ = access;
  folder_name_ = folder->GetName();
  acl_time_ = 0;
  // The entry's time is used both as the date and as the access-list time. Without an entry, the
  // access-list time stays 0.
  if (entry) acl_time_ = date_ = entry->GetTime();
  if (access != kAccessNone) {
    qv_assert(entry);
    // A signer is found only when the folder's key is a managed key with an access list, and that
    // list has an authority entry for the entry's issuer.
    auto* key = dynamic_cast<const ManagedFolderKey*>(folder->GetKey().get());
    const FolderAccessCheck* acl = key ? key->GetACL().get() : nullptr;
    const AccessListEntry* signer = entry && acl ? acl->FindAuthorityEntry(entry->GetIssuer()) : nullptr;
    if (signer) {
      author_id_ = signer->GetUserId();
      // A failed lookup is not an error at this point. Save and Serialize try the lookup again.
      ResolveAuthorName();
    }
  }
  MarkDirty();
  return true;
}

bool ACLEventNotification::ResolveAuthorName() const {
  // Without a signer there is no name to wait for.
  if (access_ == kAccessNone || !author_name_.empty() || author_id_.empty()) return true;
  const auto& lookup = GetNotificationServices().identity_name;
  qstring name;
  // Answers false when no lookup service is installed or the identity is not known yet.
  if (!lookup || !lookup(author_id_, &name)) return false;
  author_name_ = name;
  return true;
}

bool ACLEventNotification::SameSubject(const NotificationBase& other) const {
  const auto& o = static_cast<const ACLEventNotification&>(other);
  // An access-list time of 0 in the other notification matches any time. For example, {folder 7,
  // access 3, time 0} counts as the same subject as {folder 7, access 3, time 500}, but not the
  // other way round.
  return o.folder_id_ == folder_id_ && o.access_ == access_ && (o.acl_time_ == 0 || o.acl_time_ == acl_time_);
}

bool ACLEventNotification::LoadOwn(const BencEntity& dict) {
  int64_t folder_id = 0, access = 0;
  // Each of the six keys must be present, or the record is not loaded.
  if (!ReadInt(dict, "acltime", &acl_time_) || !ReadInt(dict, "folderid", &folder_id) ||
      !ReadInt(dict, "access", &access) || !ReadText(dict, "foldername", &folder_name_) ||
      !ReadBytes(dict, "authorid", &author_id_) || !ReadText(dict, "authorname", &author_name_))
    return false;
  folder_id_ = static_cast<uint64_t>(folder_id);
  access_ = static_cast<int>(access);
  return true;
}

int ACLEventNotification::Save(BencEntity& dict) const {
  // The record is held back as not ready until the signer's name is known.
  if (!ResolveAuthorName()) return kNotReady;
  return MdEventNotification::Save(dict);
}

int ACLEventNotification::SaveOwn(BencEntity& dict) const {
  WriteInt(dict, "acltime", acl_time_);
  WriteInt(dict, "folderid", static_cast<int64_t>(folder_id_));
  WriteInt(dict, "access", access_);
  WriteText(dict, "foldername", folder_name_);
  // The author keys are erased first, so a dictionary that is reused keeps no earlier author when
  // this notification has none.
  dict.erase("authorid");
  dict.erase("authorname");
  if (!author_id_.empty()) {
    dict.set_bytes("authorid", author_id_);
    WriteText(dict, "authorname", author_name_);
  }
  return 0;
}

int ACLEventNotification::Serialize(BencEntity& out) const {
  // Unlike Save, it goes on when the name is still unknown and writes an empty name.
  ResolveAuthorName();
  SerializeCommon(out);
  BencEntity* data = out.set_dict("data");
  // The folder id is sent as decimal text, and the author id as base32 text.
  qstring folder = string_fmt("%Lu", folder_id_);
  data->set_string("folderid", folder.c_str());
  data->set_string("foldername", folder_name_.data(), static_cast<int64_t>(folder_name_.size()));
  if (!author_id_.empty()) {
    data->set_string("authorid", base32_encode(author_id_).c_str());
    data->set_string("authorname", author_name_.data(), static_cast<int64_t>(author_name_.size()));
  }
  data->set_int("newaccess", access_);
  return kSerialized;
}
