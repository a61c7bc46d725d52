// The event history (see SyncLogController.h).
#include "reports/SyncLogController.h"

SyncLogController* SyncLogController::Instance() {
  static SyncLogController* instance = new SyncLogController;
  return instance;
}
