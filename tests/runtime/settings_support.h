// Shared set-up of the settings tests: a private storage folder, every row
// at its default and not loaded, log lines collected from the main log's
// ring, and small readers of setting values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/DebugOptions.h"
#include "foundation/qvlog.h"
#include "runtime/settings.h"
#include "tests/common/temp_dir.h"

// The value text of a setting ("<null>" for no text).
inline std::string setting_text(const char* name, bool visible_only = false, bool unmarked = true) {
  SettingId id = Settings::FindByName(name);
  EXPECT_NE(id, kNoSetting) << name;
  char* t = Settings::GetText(id, visible_only, unmarked);
  std::string out = t ? t : "<null>";
  free(t);
  return out;
}

inline void set_setting(const char* name, const char* text) {
  SettingId id = Settings::FindByName(name);
  ASSERT_NE(id, kNoSetting) << name;
  Settings::SetFromText(id, text);
}

// Lines that reached the main log since the last call.
inline std::vector<std::string> new_log_lines() {
  std::vector<std::string> lines;
  log_read_new_lines(
      [](void* context, const char* line) {
        if (line) static_cast<std::vector<std::string>*>(context)->push_back(line);
        return true;
      },
      &lines);
  return lines;
}

inline int count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) n++;
  return n;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugOptions::create();
    ASSERT_TRUE(dir.ok());
    SetStoragePath((dir.path() + "/").c_str());
    Settings::ResetForTest();
    new_log_lines();
  }
  void TearDown() override {
    Settings::SetWebServices(SettingsWebServices());
    Settings::ResetForTest();
    SetStoragePath("");
  }
  TempDir dir;
};
