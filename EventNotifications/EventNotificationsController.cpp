// Event notifications (see EventNotificationsController.h). The stored
// notifications are kept as read until the notification kinds take them over.
#include "EventNotifications/EventNotificationsController.h"

#include "foundation/SyncSerializer.h"

void EventNotificationsController::LoadState(const BencEntity* dict) {
  if (dict && dict->is_dict())
    state_.copy_from(*dict);
  else
    state_.init_dict();
}

void EventNotificationsController::Save(SyncSerializer& out) const {
  if (state_.is_dict())
    out.WriteEntity(state_);
  else
    out.WriteRaw("de");
}
