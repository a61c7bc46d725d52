// The fixture of the tests of logging, journals and archives: a storage folder
// of the test's own and the process-wide log state restored between tests.
// Brings in the shared temporary-folder and file helpers they all use.
#pragma once

#include <gtest/gtest.h>

#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LogClass.h"
#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

// Each test gets a storage folder of its own, debug options with a known log
// mask, and leaves the main log closed and the settings at their defaults.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    DebugOptions::create();
    DebugOptions::get()->set_verbose(false);
    DebugOptions::get()->set_features_mask(0);
    DebugLogging.store(false);
    foundation_settings::set_storage_folder(dir.path().c_str());
  }
  void TearDown() override {
    log_wait_archivers();
    log_close();
    LogClass::set_buffering(false);
    DebugOptions::get()->set_verbose(false);
    DebugLogging.store(false);
    foundation_settings::set_log_ttl_days(7);
    foundation_settings::set_log_size_mb(100);
    foundation_settings::set_log_date(true);
    foundation_settings::set_enable_journaling(true);
    foundation_settings::set_sync_max_time_diff(600);
    foundation_settings::set_storage_folder("");
  }
  TempDir dir;
};

// The same with lines written through (false) or buffered for the log writer
// (true): what reaches the file must not differ.
class LogModeTest : public LogTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    LogClass::set_buffering(GetParam());
  }
};
