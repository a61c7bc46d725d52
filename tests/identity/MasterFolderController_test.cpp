// The master folder controller with an injected clock (creation and
// disconnect codes, deletion of a disconnected master folder, the time-outs
// of a join), and the master folder's events and removals.
#include "identity/MasterFolderController.h"

#include <gtest/gtest.h>

#include <functional>

#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/PathVector.h"
#include "tests/common/file_io.h"
#include "tests/identity/master_folder_support.h"

namespace {

using md_test::Carry;
using md_test::Device;

struct Fixture {
  explicit Fixture(uint8_t n = 1) : device(n, SyncSecret::GenerateMaster()) { controller.SetHost(&device); }
  Device device;
  MasterFolderController controller;
};

TEST(MasterFolderController, SetSecretAndDisconnectCodes) {
  FakeClock clock;
  const qstring joined_key = SyncSecret::GenerateMaster();
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    qstring key;
    int32_t code;
  } cases[] = {
      {"manager not ready", [](Fixture& f) { f.device.ready = false; }, "", SE_SM_NOT_INITIALIZED},
      {"no identity for a new master folder", [](Fixture& f) { f.device.identity = nullptr; }, "", SE_SM_NO_IDENTITY},
      {"a master folder exists", [](Fixture& f) { f.controller.SetSecret("", 60, 60); }, "", SE_MF_ALREADY_EXISTS},
      {"the creation fails", [](Fixture& f) { f.device.refuse_creation = 42; }, "", 42},
      {"a new identity's master folder", nullptr, "", 0},
      {"a join with a key", nullptr, joined_key, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.arrange) c.arrange(f);
    int set_before = f.device.events.set;
    EXPECT_EQ(f.controller.SetSecret(c.key, 60, 60), c.code);
    if (c.code != 0) continue;
    ASSERT_NE(f.controller.GetMasterFolder(), nullptr);
    EXPECT_EQ(f.device.events.set, set_before + 1);
    SyncMasterFolder* m = f.controller.GetMasterFolder();
    if (c.key.empty()) {
      EXPECT_FALSE(m->IsWaitingIdentity());
      EXPECT_EQ(m->GetConnectState(), MasterFolderController::kReady);
      EXPECT_TRUE(file_exists(f.device.Path("identity.dat")));
    } else {
      EXPECT_TRUE(m->IsWaitingIdentity());
      EXPECT_EQ(m->GetConnectState(), MasterFolderController::kConnecting);
    }
  }

  // Disconnecting: 100 without a master folder, then 0 once; the identity
  // is cleared and the listeners told.
  Fixture f;
  EXPECT_EQ(f.controller.Disconnect(), 100);
  ASSERT_EQ(f.controller.SetSecret("", 60, 60), 0);
  EXPECT_EQ(f.controller.Disconnect(), 0);
  EXPECT_EQ(f.controller.GetMasterFolder(), nullptr);
  EXPECT_NE(f.controller.GetDisconnectedFolder(), nullptr);
  EXPECT_EQ(f.device.identity, nullptr);
  EXPECT_EQ(f.device.events.disconnected, 1);
  EXPECT_EQ(f.controller.Disconnect(), 100);
}

// A disconnected master folder is deleted 31 seconds after the disconnect,
// not 30; one that still waited for its identity goes at once.
TEST(MasterFolderController, DisconnectedMasterFolderIsDeletedAfterItsDelay) {
  FakeClock clock;
  Fixture f;
  ASSERT_EQ(f.controller.SetSecret("", 60, 60), 0);
  const std::string root = f.device.Root();
  ASSERT_EQ(f.controller.Disconnect(), 0);
  clock.advance_seconds(30);
  f.controller.SecondsTick();
  EXPECT_EQ(f.device.masters_removed, 0);
  EXPECT_TRUE(is_directory(root.c_str()));
  clock.advance_seconds(1);
  f.controller.SecondsTick();
  EXPECT_EQ(f.device.masters_removed, 1);
  EXPECT_EQ(f.controller.GetDisconnectedFolder(), nullptr);
  EXPECT_FALSE(is_directory(root.c_str()));

  Fixture join;
  ASSERT_EQ(join.controller.SetSecret(SyncSecret::GenerateMaster(), 60, 60), 0);
  ASSERT_EQ(join.controller.Disconnect(), 0);
  EXPECT_EQ(join.device.masters_removed, 1);
  EXPECT_EQ(join.controller.GetDisconnectedFolder(), nullptr);

  // Shutting down during a join leaves no master folder behind.
  Fixture stopped;
  ASSERT_EQ(stopped.controller.SetSecret(SyncSecret::GenerateMaster(), 60, 60), 0);
  stopped.controller.StopTransfer();
  EXPECT_EQ(stopped.controller.GetMasterFolder(), nullptr);
  EXPECT_EQ(stopped.device.masters_removed, 1);
}

// A join that finds no peer ends in the connect time-out; one whose synced
// size stops changing ends in the sync time-out. Neither comes early.
TEST(MasterFolderController, JoinSupervisionTimesOut) {
  FakeClock clock;
  Fixture f;
  ASSERT_EQ(f.controller.SetSecret(SyncSecret::GenerateMaster(), 60, 60), 0);
  SyncMasterFolder* m = f.controller.GetMasterFolder();
  clock.advance_seconds(59);
  f.controller.SecondsTick();
  EXPECT_EQ(m->GetConnectState(), MasterFolderController::kConnecting);
  clock.advance_seconds(1);
  f.controller.SecondsTick();
  EXPECT_EQ(m->GetConnectState(), MasterFolderController::kConnectTimeout);
  EXPECT_EQ(f.device.events.connect_timeouts, 1);
  // A timed-out join stays current and waiting until it is disconnected.
  EXPECT_EQ(f.controller.GetMasterFolder(), m);

  Fixture g;
  ASSERT_EQ(g.controller.SetSecret(SyncSecret::GenerateMaster(), 60, 60), 0);
  SyncMasterFolder* n = g.controller.GetMasterFolder();
  n->SetConnectState(MasterFolderController::kSyncing);  // a peer was found
  g.controller.SecondsTick();
  clock.advance_seconds(59);
  g.controller.SecondsTick();
  EXPECT_EQ(n->GetConnectState(), MasterFolderController::kSyncing);
  clock.advance_seconds(1);
  g.controller.SecondsTick();
  EXPECT_EQ(n->GetConnectState(), MasterFolderController::kSyncTimeout);
  EXPECT_EQ(g.device.events.sync_timeouts, 1);
}

// Arriving and removed record files, as the master folder's own files
// controller tells of them, choose the areas read again.
TEST(MasterFolderEvents, FileEventsSetTheReloadFlagsOfTheirArea) {
  struct Case {
    const char* name;
    const char* path;
    bool removed;
    int area;  // -1: none
  } cases[] = {
      {"an identity below identities", "identities/untrusted/x.dat", false, kMdAreaIdentities},
      {"the identity file selects no area", "identity.dat", false, -1},
      {"a device record", "devices/ABC/info.dat", false, kMdAreaDevices},
      {"a removed device record", "devices/ABC/info.dat", true, kMdAreaDevices},
      {"a shared storage entry", "localstorage/key", false, kMdAreaLocalStorage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device a(1, SyncSecret::GenerateMaster());
    md_test::TestMaster& m = a.Start();
    CoreLock lock;
    SyncFileEntry entry(*m.GetKey(), PathVector(qstring(c.path)), m.GetPath(), SyncFileEntry::kEmpty);
    // Another folder's files are not records.
    SyncFolder* other = a.AddFolder("Other", 5);
    m.OnFileDownloadCompleted(&entry, other);
    EXPECT_EQ(m.GetReloadCountdown(), 0);
    if (c.removed)
      m.OnRemoteFileRemoved(&entry, &m, a.id);
    else
      m.OnFileDownloadCompleted(&entry, &m);
    for (int area = 0; area < static_cast<int>(kMdAreaCount); area++)
      EXPECT_EQ(m.Area(area).reload, area == c.area) << area;
    // A removal starts the countdown only when its batch ends.
    EXPECT_EQ(m.GetReloadCountdown(), c.removed ? 0 : 1);
    m.OnSyncFolderBusyEnd(&m);
    EXPECT_EQ(m.GetReloadCountdown(), 1);
    EXPECT_FALSE(m.IsRemovedFilesPending());
  }
}

// Removing a folder from all devices, from another device, and leaving the
// user's devices twice.
TEST(MasterFolderEvents, RemovalAndDisconnect) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.AddFolder("Photos", 11);
  a.AddFolder("Docs", 12);
  a.Start();
  b.Start();
  CoreLock lock;
  b.master->SaveDevices();
  Carry(b, a, "devices");
  a.master->LoadDevices();
  ASSERT_TRUE(a.master->AddFolderToDevice(12, b.id, kMdModeSyncAll));
  ASSERT_TRUE(a.master->AddFolderToDevice(11, b.id, kMdModeSyncAll));
  a.master->SaveDevices();
  const std::string b_modes = a.Path("devices/" + std::string(b.id.ToBase32().c_str()) + "/folders/");
  ASSERT_TRUE(file_exists(b_modes + "12"));

  // From B only: B's mode stays with its file, no longer added.
  a.master->RemoveFolderFromDevice(12, b.id);
  a.master->SaveDevices();
  const MdFolderMode* mode = a.master->FindDeviceInfo(b.id)->FindFolderMode(12);
  ASSERT_NE(mode, nullptr);
  EXPECT_FALSE(mode->added);
  EXPECT_TRUE(file_exists(b_modes + "12"));
  EXPECT_NE(a.Local(12), nullptr);

  // From all devices, on a device that holds it: the local folder goes, the
  // record is removed for everybody, this device's mode goes with its file.
  a.master->RemoveFolderFromAllDevices(11);
  EXPECT_EQ(a.removed, std::vector<uint64_t>{11});
  EXPECT_EQ(a.master->FindFolderInfo(11)->status, 1);
  EXPECT_EQ(a.master->GetCurrentDevice()->FindFolderMode(11), nullptr);
  a.master->RemoveFolderIdFromDevice(11, b.id);
  EXPECT_EQ(a.master->FindDeviceInfo(b.id)->FindFolderMode(11), nullptr);
  EXPECT_FALSE(file_exists(b_modes + "11"));

  // From all devices on a device where it does not exist: still recorded.
  Carry(a, b, "folders");
  b.master->LoadFolders();
  b.master->FindFolderInfo(12)->status = 0;
  b.master->RemoveFolderFromAllDevices(12);
  EXPECT_EQ(b.master->FindFolderInfo(12)->status, 1);

  // Disconnecting twice: true both times, one statistics event at most.
  const int stats_before = a.stat_events;
  EXPECT_TRUE(a.master->DisconnectFromMyDevices());
  EXPECT_TRUE(a.master->DisconnectFromMyDevices());
  EXPECT_LE(a.stat_events - stats_before, 1);
  EXPECT_TRUE(a.master->IsDisconnected());
  // Its handlers are inert from now on.
  a.master->OnRecordFileArrived("folders/11/info.dat");
  EXPECT_FALSE(a.master->Area(kMdAreaFolders).reload);
}

}  // namespace

namespace {

// The device link: built from the master folder's key and this device's
// name; applied on a device without a master folder it joins, anything
// else is refused with its code. (The identity link: TransferSecret_test.)
TEST(MasterFolderController, DeviceLinks) {
  FakeClock clock;
  Fixture a;
  a.device.name = "my device-1";
  EXPECT_NE(a.controller.BuildLink().find("&st=if&"), qstring::npos);
  ASSERT_EQ(a.controller.SetSecret("", 60, 60), 0);
  const std::string key = a.controller.GetMasterFolder()->GetKey()->GetSecret()->GetText().c_str();
  const std::string link = a.controller.BuildLink().c_str();
  EXPECT_EQ(link, "qvsync://" + key + "/?t=mf&st=mf&dn=my%20device-1");

  struct Case {
    const char* name;
    std::string link;
    int32_t code;
  } cases[] = {
      {"not a link", "no link at all", SE_INVALID_PARAMETER},
      {"another kind", "qvsync://" + key + "/?t=xx&st=mf", SE_INVALID_PARAMETER},
      {"no sub-kind", "qvsync://" + key + "/?t=mf", SE_INVALID_PARAMETER},
      {"no key", "qvsync://NOTAKEY/?t=mf&st=mf", SE_INVALID_PARAMETER},
      {"an unknown sub-kind", "qvsync://" + key + "/?t=mf&st=zz", SE_INVALID_PARAMETER},
      {"no sub-kind value", "qvsync://" + key + "/?t=mf&st=", SE_INVALID_PARAMETER},
      {"a transfer key that is no key", "qvsync://AKEY/?t=mf&st=if", SE_INVALID_PARAMETER},
      // The key reader stops at a key's own length: more text after it is
      // no key of a link.
      {"a key with more after it", "qvsync://user@" + key + "@other/?t=mf&st=mf", SE_INVALID_PARAMETER},
      {"a join", link, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture b(2);
    EXPECT_EQ(b.controller.ApplyLink(c.link.c_str()), c.code);
    EXPECT_EQ(b.controller.GetMasterFolder() != nullptr, c.code == 0);
    if (c.code != 0) continue;
    EXPECT_TRUE(b.controller.GetMasterFolder()->IsWaitingIdentity());
    EXPECT_EQ(b.controller.GetMasterFolder()->GetKey()->GetSecret()->GetText().c_str(), key);
    // A device that has a master folder joins no other.
    EXPECT_EQ(b.controller.ApplyLink(link.c_str()), SE_MF_ALREADY_EXISTS);
  }
}

}  // namespace
