// Usage reports that the lower layers make where the user acts (a file
// selected for download, a download cancelled, a folder's selective mode
// changed) and that the usage statistics keep. The statistics sit above
// these layers, so the start-up points the hooks at them; without hooks
// (tests, tools) a report goes nowhere.
#pragma once

struct UsageReportHooks {
  // One more of the counter kept under this key in the statistics' state.
  void (*count)(const char* key) = nullptr;
  void (*event)(const char* category, const char* action) = nullptr;
};

void set_usage_report_hooks(const UsageReportHooks& hooks);
const UsageReportHooks& usage_report_hooks();
void usage_report_count(const char* key);
void usage_report_event(const char* category, const char* action);
