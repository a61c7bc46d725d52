// A core for the action tests: the process's sync manager, loaded, with the
// user terms accepted, this device's identity, and four folders: a plain
// read-write one, one with a read-only key, a selective one and a managed
// one this identity owns. A master folder for the user's devices on request.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "identity/FolderUsersCalls.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/settings.h"
#include "sync/FolderUsersSeam.h"
#include "sync/SyncFolder.h"
#include "tests/DesktopUI/action_calls.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/managed_folder_fixture.h"

// A refused call: the action, its parameters and the text it answers with
// status 500.
struct ActionRefusal {
  const char* action;
  ActionParams params;
  const char* error;
};

inline void ExpectRefused(const ActionRefusal& c) {
  ActionResult r = CallAction(c.action, c.params);
  EXPECT_EQ(r.status, 500) << c.action << " " << r.json;
  EXPECT_EQ(r.reply.get_string("error"), qstring(c.error)) << c.action << " " << r.json;
}

class ActionFolders : public SyncManagerTest {
 protected:
  // The fixture's folder ids.
  static constexpr uint64_t kPlain = 41;
  static constexpr uint64_t kReadOnly = 42;
  static constexpr uint64_t kSelective = 43;
  static constexpr uint64_t kManaged = 44;

  void SetUp() override {
    SyncManagerTest::SetUp();
    InstallFolderUsersCalls();
    // As in a running process the settings file is loaded, so that actions
    // may save it.
    Settings::MarkLoaded();
    g_settings.is_firstrun_window_shown = true;
    m = SyncManager::Instance();
    m->LoadConfig();
    ASSERT_EQ(m->SetIdentity(acl_test::user(0)), 0);
    plain_key = SyncSecret::GenerateV2();
    readonly_key = SyncSecret::Parse(SyncSecret::GenerateV2().c_str())->GetReadOnlyText();
    CoreLock lock;
    Add(kPlain, "plain", plain_key, kFolderAccessReadWrite);
    Add(kReadOnly, "readonly", readonly_key, kFolderAccessReadOnly);
    Add(kSelective, "selective", SyncSecret::GenerateV2(), kFolderAccessReadWrite)->SetSelectiveSync(true, 1);
    m->AddFolderToList(acl_test::make_managed_folder(Path("managed"), 0, list, acl, kManaged));
  }
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SetFolderUsersCalls(FolderUsersCalls{});
    SyncManagerTest::TearDown();
  }

  // A directory below the test's folder, made, in normal form.
  std::string Path(const std::string& name) { return acl_test::made_folder_dir(dir.path(), name); }
  SyncFolder* Add(uint64_t id, const std::string& name, const qstring& key_text, int32_t access) {
    auto* folder = new SyncFolder(Path(name).c_str(), CreateUnmanagedFolderKey(key_text.c_str()), access, id);
    m->AddFolderToList(folder);
    return folder;
  }
  SyncFolder* Folder(uint64_t id) { return m->FindFolderById(id); }
  // The user's devices: a master folder for this identity (0 when made).
  int32_t StartMasterFolder() { return m->GetMasterFolderController().SetSecret(qstring(), 60, 60); }
  SyncMasterFolder* Master() { return m->GetMasterFolderController().GetMasterFolder(); }

  SyncManager* m = nullptr;
  qstring plain_key;
  qstring readonly_key;
  acl_test::Folder list;
  std::shared_ptr<FolderACL> acl{std::move(list.acl)};
};
