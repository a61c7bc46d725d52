// Usage tip records (see TriggerEventNotification.h).
#include "EventNotifications/TriggerEventNotification.h"

#include "EventNotifications/TipTable.h"
#include "foundation/bencoding.h"

// Always succeeds. The times are stored as given, with no check that start comes before exp.
bool TriggerEventNotification::SetTrigger(uint64_t trigger_id, int64_t start, int64_t exp) {
  trigger_id_ = trigger_id;
  start_ = start;
  exp_ = exp;
  MarkDirty();
  return true;
}

bool TriggerEventNotification::IsNew() const { return ShownBetween(start_, exp_); }

bool TriggerEventNotification::SameSubject(const NotificationBase& other) const {
  // Two tips are the same subject when their ids match; their times do not count.
  return static_cast<const TriggerEventNotification&>(other).trigger_id_ == trigger_id_;
}

bool TriggerEventNotification::LoadOwn(const BencEntity& dict) {
  int64_t id = 0;
  // All three keys are required. If a later key fails, fields read before it may already be
  // overwritten.
  if (!ReadInt(dict, "triggerId", &id) || !ReadInt(dict, "start", &start_) || !ReadInt(dict, "exp", &exp_))
    return false;
  // The id is read as a signed integer and reinterpreted, matching SaveOwn's cast, so every 64-bit
  // id survives a save and load unchanged.
  trigger_id_ = static_cast<uint64_t>(id);
  return true;
}

int TriggerEventNotification::SaveOwn(BencEntity& dict) const {
  WriteInt(dict, "triggerId", static_cast<int64_t>(trigger_id_));
  WriteInt(dict, "start", start_);
  WriteInt(dict, "exp", exp_);
  return 0;
}

int TriggerEventNotification::Serialize(BencEntity& out) const {
  SerializeCommon(out);
  BencEntity* data = out.set_dict("data");
  data->set_int64("id", static_cast<int64_t>(trigger_id_));
  // The text is looked up by id on this device at each serialization; an unknown id yields "" and
  // a log line.
  qstring text = tips::Text(trigger_id_);
  data->set_string("text", text.data(), static_cast<int64_t>(text.size()));
  data->set_int64("start", start_);
  data->set_int64("exp", exp_);
  return kSerialized;
}
