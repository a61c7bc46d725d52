// Shared set-up of the sync manager tests: a private storage folder with the
// settings at their defaults, cleared statistics, no multicast sockets, a
// listener that records the core events it hears, a files controller whose
// scan state a test sets, and readers of the state file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "core/UpgradeMigration.h"
#include "files/SyncFilesController.h"
#include "foundation/bencoding.h"
#include "identity/ManagedFolderList.h"
#include "net/NetworkState.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "sync/StoredAccessList.h"
#include "sync/SyncFolder.h"
#include "tests/common/file_io.h"
#include "tests/runtime/settings_support.h"

class RecordingListener : public SyncCoreListener {
 public:
  void OnConfigLoaded() override { events.push_back("config-loaded"); }
  void OnBeforeFoldersLoaded() override { events.push_back("before-folders"); }
  void OnSecondsTick(int64_t now) override {
    ticks++;
    last_tick = now;
  }
  void OnSyncPaused() override { events.push_back("paused"); }
  void OnSyncResumed() override { events.push_back("resumed"); }
  void OnSyncFolderCreated(SyncFolder*) override { events.push_back("folder-created"); }
  void OnSyncFolderRemoved(SyncFolder*, bool all) override {
    events.push_back(all ? "folder-removed-all" : "folder-removed");
  }
  void OnDeviceNameChanged(const char* name) override { events.push_back(std::string("device:") + name); }

  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events)
      if (e == event) n++;
    return n;
  }
  std::vector<std::string> events;
  int ticks = 0;
  int64_t last_tick = 0;
};

class FakeController : public SyncFilesController {
 public:
  int32_t GetErrorCode() const override { return error; }
  bool IsPeriodicScanRunning() const override { return scanning; }
  bool IsTrashScanRunning() const override { return trash_scanning; }
  int64_t GetLastFullScanTime() const override { return last_scan; }
  void StartPeriodicScan() override { started++; }

  int32_t error = 0;
  bool scanning = false;
  bool trash_scanning = false;
  int64_t last_scan = 0;
  int started = 0;
};

class SyncManagerTest : public SettingsTest {
 public:
  void SetUp() override {
    SettingsTest::SetUp();
    Stat::ResetForTest();
    // Each test is a new process as far as the event counter goes.
    EventCounter::ResetForTest();
    state_path = dir.path() + "/sync.dat";
    asserts_before = assert_failed_count();
    // On a mobile network the tick opens no multicast sockets: those bind
    // port 3838 on every address and join the group on the machine's real
    // interfaces, which a test must not reach.
    NetworkState::GetInstance()->SetKind(kNetworkMobile);
    // Managed folders' lists are restored as the start-up wiring has it.
    SetAccessListLoader(&LoadManagedFolderList);
  }
  void TearDown() override {
    NetworkState::GetInstance()->SetKind(kNetworkWired);
    // No failed check on any path a test takes.
    EXPECT_EQ(assert_failed_count(), asserts_before);
    Stat::ResetForTest();
    SettingsTest::TearDown();
  }

  // The state file as its dictionary (without the guard); none when it does
  // not load.
  BencEntity ReadState(const std::string& path) {
    BencEntity v;
    if (BencEntity::load_file(&v, path.c_str()) > 1) v.free();
    return v;
  }
  void WriteBytes(const std::string& path, const std::string& bytes) { write_file(path, bytes); }
  // A new folder `name` in the test's directory, in the normal form a
  // folder path is kept in.
  std::string FolderPath(const std::string& name) {
    std::string path = std::string(ResolveRealPath(dir.path().c_str()).c_str()) + "/" + name;
    mkdir(path.c_str(), 0700);
    return std::string(NormalizeFolderPath(path.c_str()).c_str());
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::string state_path;
  uint64_t asserts_before = 0;
};
