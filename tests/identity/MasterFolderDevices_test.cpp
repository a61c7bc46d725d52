// The devices area with two simulated devices: a device found once, a name
// given on one device taken by the other (and kept over a reload before it is
// written), stale devices expiring, and the protection against devices that
// need a newer program, which lasts as long as such a device is known.
#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/identity/master_folder_support.h"

namespace {

using md_test::Carry;
using md_test::Device;
using md_test::ReadRecord;
using md_test::WriteRecord;

std::string DeviceDir(const Device& d, const PeerID& id) {
  return d.Path("devices/" + std::string(id.ToBase32().c_str()));
}

// A device record as another device would have written it.
BencEntity OtherDevice(const PeerID& id, const char* name, int64_t last_seen, uint32_t min_version) {
  MdDeviceInfo d;
  d.peer_id = id;
  d.name = name;
  d.last_seen = static_cast<int32_t>(last_seen);
  d.min_version = min_version;
  d.cur_version = min_version;
  BencEntity dict;
  dict.init_dict();
  d.Save(dict);
  return dict;
}

TEST(MasterFolderDevices, ASecondDeviceIsFoundOnceAndRenamedFromTheOther) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.Start();
  b.Start();
  CoreLock lock;
  Carry(b, a, "devices");
  ASSERT_TRUE(a.master->LoadDevices());
  EXPECT_EQ(a.events.new_devices, 1);
  EXPECT_EQ(a.stat_events, 1);
  EXPECT_TRUE(a.master->IsAlreadyConnected());
  EXPECT_EQ(a.master->GetDevices().size(), 2u);
  ASSERT_TRUE(a.master->LoadDevices());
  EXPECT_EQ(a.events.new_devices, 1);
  EXPECT_EQ(a.stat_events, 1);

  // A names B; the name travels as B's diff file, which B takes and deletes.
  MdDeviceInfo* b_on_a = a.master->FindDeviceInfo(b.id);
  ASSERT_NE(b_on_a, nullptr);
  a.master->RenameDevice(b.id, "Laptop");
  // B's record changes and reaches A before A writes the name: the reload
  // takes B's new address and keeps the name.
  b.master->GetCurrentDevice()->SetIp("10.1.2.3");
  ASSERT_TRUE(b.master->SaveDevices());
  Carry(b, a, "devices");
  ASSERT_TRUE(a.master->LoadDevices());
  b_on_a = a.master->FindDeviceInfo(b.id);
  ASSERT_NE(b_on_a, nullptr);
  EXPECT_EQ(b_on_a->ip, "10.1.2.3");
  EXPECT_EQ(std::string(b_on_a->name.c_str()), "Laptop");
  ASSERT_TRUE(a.master->SaveDevices());
  EXPECT_NE(ReadRecord(DeviceDir(a, b.id) + "/info.dat").get_string("name"), "Laptop");
  ASSERT_EQ(ReadRecord(DeviceDir(a, b.id) + "/info_diff.dat").get_string("name"), "Laptop");
  Carry(a, b, "devices");
  ASSERT_TRUE(b.master->LoadDevices());
  EXPECT_EQ(b.name, "Laptop");
  EXPECT_EQ(b.master->GetCurrentDevice()->name, "Laptop");
  EXPECT_FALSE(file_exists(DeviceDir(b, b.id) + "/info_diff.dat"));
  EXPECT_EQ(ReadRecord(DeviceDir(b, b.id) + "/info.dat").get_string("name"), "Laptop");
}

TEST(MasterFolderDevices, DevicesNotSeenForLongExpire) {
  FakeClock clock;
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.Start();
  CoreLock lock;
  int64_t now = seconds_clock();
  int64_t old = now - g_settings.md_device_expiration_time - 1;
  PeerID stale, never, fresh;
  stale.data()[0] = 7;
  never.data()[0] = 8;
  fresh.data()[0] = 9;
  WriteRecord(DeviceDir(a, stale) + "/info.dat", OtherDevice(stale, "stale", old, kMdMinVersion));
  WriteRecord(DeviceDir(a, never) + "/info.dat", OtherDevice(never, "never", -1, kMdMinVersion));
  WriteRecord(DeviceDir(a, fresh) + "/info.dat", OtherDevice(fresh, "fresh", now - 10, kMdMinVersion));
  // The own record, however old its file, stays.
  BencEntity own = ReadRecord(DeviceDir(a, a.id) + "/info.dat");
  own.erase("last_seen");
  own.set_int64("last_seen", old);
  WriteRecord(DeviceDir(a, a.id) + "/info.dat", own);
  ASSERT_TRUE(a.master->LoadDevices());
  EXPECT_FALSE(file_exists(DeviceDir(a, stale)));
  EXPECT_TRUE(file_exists(DeviceDir(a, never)));
  EXPECT_TRUE(file_exists(DeviceDir(a, fresh)));
  EXPECT_TRUE(file_exists(DeviceDir(a, a.id) + "/info.dat"));
  EXPECT_EQ(a.master->FindDeviceInfo(stale), nullptr);
  EXPECT_NE(a.master->FindDeviceInfo(never), nullptr);
}

// While a device that needs a newer program is known, this device writes no
// device records, at every reload, not only the first.
TEST(MasterFolderDevices, IncompatibleDeviceStopsSavesWhileItIsKnown) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  md_test::TestMaster& m = a.Start();
  CoreLock lock;
  PeerID newer;
  newer.data()[0] = 5;
  const std::string newer_info = DeviceDir(a, newer) + "/info.dat";
  WriteRecord(newer_info, OtherDevice(newer, "newer", -1, kMdOwnVersion + 1));
  ASSERT_TRUE(m.LoadDevices());
  EXPECT_TRUE(m.IsIncompatible());
  EXPECT_EQ(a.events.incompatible, 1);
  EXPECT_EQ(a.events.incompatible_device, newer);

  const std::string own_info = DeviceDir(a, a.id) + "/info.dat";
  const std::string before = read_file(own_info);
  m.GetCurrentDevice()->SetIp("10.9.8.7");
  for (int i = 0; i < 3; i++) {
    m.RequestReload(kMdAreaDevices);
    m.TickMaster();  // reloads the devices area only, and saves nothing
    EXPECT_TRUE(m.IsIncompatible()) << i;
    EXPECT_FALSE(m.SaveDevices());
    EXPECT_TRUE(a.posted.empty());
  }
  EXPECT_EQ(read_file(own_info), before);
  EXPECT_EQ(a.events.compatible, 0);
  EXPECT_FALSE(m.LoadFolders());

  // The device moves back to a version this one can work with.
  WriteRecord(newer_info, OtherDevice(newer, "newer", -1, kMdMinVersion));
  m.TickMaster();
  EXPECT_FALSE(m.IsIncompatible());
  EXPECT_EQ(a.events.compatible, 1);
  EXPECT_EQ(ReadRecord(own_info).get_string("ip"), "10.9.8.7");
}

TEST(MasterFolderDevices, OwnFolderModesInTheDefaultStateHaveNoFile) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.AddFolder("Photos", 11);
  a.AddFolder("Docs", 12)->SetSelectiveSync(true, 0);
  a.default_level = kMdModeSyncAll;
  md_test::TestMaster& m = a.Start();
  CoreLock lock;
  const std::string modes = DeviceDir(a, a.id) + "/folders/";
  EXPECT_FALSE(file_exists(modes + "11"));  // added, mode = the default
  ASSERT_TRUE(file_exists(modes + "12"));   // selective: not the default
  BencEntity mode = ReadRecord(modes + "12");
  EXPECT_EQ(mode.get_int("mode"), kMdModeSelective);
  EXPECT_EQ(mode.get_int("added"), 1);
  m.CleanSelfFolderModes();
  EXPECT_FALSE(file_exists(modes + "12"));
}

}  // namespace
