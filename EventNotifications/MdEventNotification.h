// The base of the notifications every device of the user shares through the
// master folder: each is a record file of the notifications area ("md_id",
// "md_type", "md_date", "md_used", "md_ttl" and the kind's own keys), living
// 30 days from its date. A used one stays listed as used until it expires,
// so a dismissal reaches the other devices.
#pragma once

#include "EventNotifications/NotificationBase.h"
#include "identity/MdNotification.h"

class MdEventNotification : public NotificationBase, public MdNotification {
 public:
  static constexpr int64_t kLifetime = 2592000;  // 30 days

  int GetStorage() const override { return kMasterFolder; }
  // Only its expiry counts; used ones stay until then.
  bool MustBeDeleted() const override { return expiry_ < NotificationsNow(); }

  // Reads the record: 0, or non-zero when a key holds a value of the wrong
  // type (the record is then no notification of ours).
  int Load(const BencEntity& dict) override;
  // Replaces the record's keys: 0 written, non-zero (kNotReady) not yet.
  int Save(BencEntity& dict) const override;

  qstring GetId() const override { return id_; }
  bool IsUsed() const override { return used_; }
  // Sets used (announced when it was not) and writes the record again.
  void MarkUsed() override;
  bool IsExpired() const override { return MustBeDeleted(); }
  bool IsSameAs(const MdNotification& other) const override;

 protected:
  explicit MdEventNotification(const char* kind);
  virtual bool LoadOwn(const BencEntity& dict) = 0;
  // Not used, and now within [start, exp]: when a tip or message is shown.
  bool ShownBetween(int64_t start, int64_t exp) const;
  virtual int SaveOwn(BencEntity& dict) const = 0;

  // Readers of a record's keys: an absent key leaves the value alone; false
  // when the key holds another type.
  static bool ReadInt(const BencEntity& dict, const char* key, int64_t* value);
  static bool ReadText(const BencEntity& dict, const char* key, qstring* value);
  static bool ReadBytes(const BencEntity& dict, const char* key, Vector<uint8_t>* value);
  static void WriteInt(BencEntity& dict, const char* key, int64_t value);
  static void WriteText(BencEntity& dict, const char* key, const qstring& value);
};
