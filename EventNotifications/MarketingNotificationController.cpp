// The kept state of the message fetch (see MarketingNotificationController.h).
#include "EventNotifications/MarketingNotificationController.h"

void MarketingNotificationController::LoadState(const BencEntity* dict) {
  if (dict && dict->is_dict())
    state_.copy_from(*dict);
  else
    state_.init_dict();
}

void MarketingNotificationController::SaveState(BencEntity& out) const {
  if (state_.is_dict())
    out.copy_from(state_);
  else
    out.init_dict();
}
