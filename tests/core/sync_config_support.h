// The configuration file tests' fixture: a configuration text written to a
// file of the test's storage folder and loaded from there.
#pragma once

#include <fstream>
#include <string>

#include "core/linux/src/SyncConfig.h"
#include "tests/runtime/settings_support.h"

class SyncConfigTest : public SettingsTest {
 protected:
  // Writes the text to a file and loads it into `config`.
  bool LoadText(SyncConfig& config, const std::string& text) {
    std::string path = dir / "t.conf";
    std::ofstream(path) << text;
    return config.Load(path.c_str());
  }
};
