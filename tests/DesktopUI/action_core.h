// An in-process core for the action tests: a sync manager on a private
// storage folder with the user terms agreed, a web credential maker with a
// fixed salt (the web layer's own is above the actions), and a way to switch
// the configuration's permission for empty passwords.
#pragma once

#include <fstream>
#include <string>

#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"
#include "foundation/hashes.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/core/sync_manager_support.h"

inline bool MakeTestCredential(const char* password, WebCredential* out) {
  out->salt = "test-salt";
  WebCredentialDigest("test-salt", password, strlen(password), out->hash);
  return true;
}

class ActionCoreTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    saved_services_ = Settings::WebServices();
    SettingsWebServices services = saved_services_;
    services.make_credential = MakeTestCredential;
    Settings::SetWebServices(services);
    manager = SyncManager::Instance();
    manager->LoadConfig();
    // Changes are saved to the test's storage folder.
    Settings::MarkLoaded();
    g_settings.is_firstrun_window_shown = true;
    g_settings.agreed_userterms_version = 1;
  }
  void TearDown() override {
    AllowEmptyPassword(false);
    Settings::ClearWebPassword();
    SyncManager::DeleteInstance();
    Settings::SetWebServices(saved_services_);
    SyncManagerTest::TearDown();
  }

  // The configuration file's "allow_empty_password".
  void AllowEmptyPassword(bool allow) {
    std::string path = dir.path() + "/allow.conf";
    std::ofstream(path) << R"({"webui": {"allow_empty_password": )" << (allow ? "true" : "false") << "}}";
    SyncConfig config;
    ASSERT_TRUE(config.Load(path.c_str()));
    ASSERT_EQ(SyncConfig::AllowEmptyPassword(), allow);
  }

  SyncManager* manager = nullptr;

 private:
  SettingsWebServices saved_services_;
};
