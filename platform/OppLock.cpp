// The opportunistic lock of this platform: granted at once, broken only when
// its holder asks.
#include "platform/OppLock.h"

void OppLock::Break() {
  std::call_once(broken_, [this] {
    if (listener_) listener_->OnLockBroken();
  });
}

std::shared_ptr<OppLock> CreateOppLock(const char* path, OppLockListener* listener) {
  return std::make_shared<OppLock>(path, listener);
}
