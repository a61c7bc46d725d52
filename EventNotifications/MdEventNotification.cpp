// Master-folder notification records (see MdEventNotification.h).
#include "EventNotifications/MdEventNotification.h"

#include "foundation/bencoding.h"

// The base constructor has already set the date, so the default expiry is 30 days after it.
MdEventNotification::MdEventNotification(const char* kind) : NotificationBase(kind) { expiry_ = date_ + kLifetime; }

bool MdEventNotification::ReadInt(const BencEntity& dict, const char* key, int64_t* value) {
  const BencEntity* e = dict.find(key);
  // An absent key leaves the value as it was and counts as success.
  if (!e) return true;
  if (!e->is_int()) return false;
  *value = e->as_int64();
  return true;
}

bool MdEventNotification::ReadText(const BencEntity& dict, const char* key, qstring* value) {
  const BencEntity* e = dict.find(key);
  if (!e) return true;
  if (!e->is_string()) return false;
  size_t length = 0;
  const char* bytes = e->get_bytes(&length);
  value->assign(bytes, length);
  return true;
}

bool MdEventNotification::ReadBytes(const BencEntity& dict, const char* key, Vector<uint8_t>* value) {
  qstring text;
  if (!ReadText(dict, key, &text)) return false;
  // An absent key gives an empty text here, so the vector is emptied rather than left alone.
  value->free();
  value->append(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
  return true;
}

void MdEventNotification::WriteInt(BencEntity& dict, const char* key, int64_t value) {
  // The key is erased first, so it holds only the new value.
  dict.erase(key);
  dict.set_int64(key, value);
}

void MdEventNotification::WriteText(BencEntity& dict, const char* key, const qstring& value) {
  dict.erase(key);
  dict.set_string(key, value.data(), static_cast<int64_t>(value.size()));
}

int MdEventNotification::Load(const BencEntity& dict) {
  // Anything but a dictionary is rejected with 1.
  if (!dict.is_dict()) return 1;
  int64_t used = 0;
  // Reading stops at the first bad key, so fields read before it may already have changed. The
  // kind's own keys are read last.
  if (!ReadText(dict, "md_id", &id_) || !ReadInt(dict, "md_date", &date_) || !ReadInt(dict, "md_used", &used) ||
      !ReadInt(dict, "md_ttl", &expiry_) || !LoadOwn(dict))
    return 1;
  // Only a stored value of exactly 1 counts as used.
  used_ = used == 1;
  return 0;
}

int MdEventNotification::Save(BencEntity& dict) const {
  if (!dict.is_dict()) dict.init_dict();
  WriteText(dict, "md_id", id_);
  // "md_type" is written for readers of the record; Load does not read it back.
  WriteText(dict, "md_type", kind_);
  WriteInt(dict, "md_date", date_);
  WriteInt(dict, "md_used", used_ ? 1 : 0);
  WriteInt(dict, "md_ttl", expiry_);
  return SaveOwn(dict);
}

bool MdEventNotification::ShownBetween(int64_t start, int64_t exp) const {
  const int64_t now = NotificationsNow();
  // Both ends are inclusive: shown at exactly start and at exactly exp.
  return start <= now && now <= exp && !used_;
}

void MdEventNotification::MarkUsed() {
  // The base sets used and announces the change. Marking dirty then makes the record be written
  // again with "md_used" 1.
  NotificationBase::MarkUsed();
  MarkDirty();
}

bool MdEventNotification::IsSameAs(const MdNotification& other) const {
  // The cross-cast gives null for an MdNotification that is not a NotificationBase, and the answer
  // is then false.
  auto* o = dynamic_cast<const NotificationBase*>(&other);
  return o && IsSameNotification(*o);
}
