// A usage tip shared by the user's devices: which tip, and the time it is
// shown from and until. It is new only between those times and while not
// used; its text is this device's own text for the tip id, never one that
// arrived in the record.
#pragma once

#include "EventNotifications/MdEventNotification.h"

class TriggerEventNotification : public MdEventNotification {
 public:
  TriggerEventNotification() : MdEventNotification("trigger") {}

  // Stores the tip and its times and asks for the record to be written.
  bool SetTrigger(uint64_t trigger_id, int64_t start, int64_t exp);
  uint64_t GetTriggerId() const { return trigger_id_; }
  int64_t GetStart() const { return start_; }
  int64_t GetExp() const { return exp_; }

  bool MustBeDeleted() const override { return false; }
  bool IsNew() const override;
  int Serialize(BencEntity& out) const override;

 protected:
  bool SameSubject(const NotificationBase& other) const override;
  bool LoadOwn(const BencEntity& dict) override;
  int SaveOwn(BencEntity& dict) const override;

 private:
  uint64_t trigger_id_ = 0;
  int64_t start_ = 0;
  int64_t exp_ = 0;
};
