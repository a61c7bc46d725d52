// The core's registered handler of management policies and actions (see
// ManagementPolicyHandler.h).
#include "reports/ManagementPolicyHandler.h"

#include <atomic>

namespace {
std::atomic<ManagementPolicyHandler*> g_handler{nullptr};
}  // namespace

void SetManagementPolicyHandler(ManagementPolicyHandler* handler) { g_handler.store(handler); }

ManagementPolicyHandler* GetManagementPolicyHandler() { return g_handler.load(); }
