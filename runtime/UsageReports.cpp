// The hooks of usage reports (see UsageReports.h).
#include "runtime/UsageReports.h"

namespace {

// Set once at start-up, before the threads that report run.
UsageReportHooks g_hooks;

}  // namespace

void set_usage_report_hooks(const UsageReportHooks& hooks) { g_hooks = hooks; }

const UsageReportHooks& usage_report_hooks() { return g_hooks; }

void usage_report_count(const char* key) {
  if (g_hooks.count) g_hooks.count(key);
}

void usage_report_event(const char* category, const char* action) {
  if (g_hooks.event) g_hooks.event(category, action);
}
