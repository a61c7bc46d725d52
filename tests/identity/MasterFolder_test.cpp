// The master folder object with two simulated devices: the records built
// from this device's folders, the folders area merged across devices, the
// once-a-second cycle (injected clock), failed writes tried again, names from
// other devices kept inside the folder, and the identity area.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/ManagedFolderKey.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "runtime/settings.h"
#include "sync/FolderKeyLoader.h"
#include "tests/common/file_io.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/master_folder_support.h"

namespace {

using md_test::Carry;
using md_test::Device;
using md_test::ReadRecord;
using md_test::WriteRecord;

TEST(MasterFolder, StartBuildsTheRecordsOfThisDevicesFolders) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.AddFolder("Photos", 11)->SetSelectiveSync(true, 0);
  a.AddFolder("Docs", 12);
  a.folders.push_back(new SyncFolder("/nowhere/keyless", nullptr, 0, 13));
  auto* invitation =
      new SyncFolder("/nowhere/invited", CreateUnmanagedFolderKey(SyncSecret::GenerateInvitation().c_str()), 0, 14);
  a.folders.push_back(invitation);
  a.ready = false;
  md_test::TestMaster& m = a.Start();
  // Registered, but nothing built before the manager is up.
  EXPECT_TRUE(a.listeners.Contains(&m));
  EXPECT_FALSE(m.IsReady());
  a.ready = true;
  CoreLock lock;
  m.OnConfigLoaded();
  ASSERT_TRUE(m.IsReady());
  EXPECT_EQ(a.events.initialized, 1);
  std::vector<int64_t> ids;
  for (const auto& f : m.GetFolders()) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 12}));
  MdDeviceInfo* self = m.GetCurrentDevice();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->FindFolderMode(11)->mode, kMdModeSelective);
  EXPECT_EQ(self->FindFolderMode(12)->mode, kMdModeSyncAll);
  EXPECT_EQ(self->cur_version, kMdOwnVersion);
  // Written by the loads that end the start.
  EXPECT_TRUE(file_exists(a.Path("folders/11/info.dat")));
  EXPECT_TRUE(file_exists(a.Path("devices/" + std::string(a.id.ToBase32().c_str()) + "/info.dat")));
}

// A record that becomes dirty asks the current master folder to save its
// area; without a master folder nothing is asked.
TEST(MasterFolder, DirtyRecordsRequestTheirAreasSave) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.ready = false;
  md_test::TestMaster& m = a.Start();
  MdFolderInfo folder;
  MdFolderMode mode;
  {
    MasterFolderController controller;
    folder.MarkDirty();  // no master folder yet
    controller.SetMasterFolder(&m);
    EXPECT_FALSE(m.Area(kMdAreaFolders).save);
    folder.MarkDirty();
    EXPECT_TRUE(m.Area(kMdAreaFolders).save);
    EXPECT_FALSE(m.Area(kMdAreaDevices).save);
    mode.SetDirty(false);
    EXPECT_FALSE(m.Area(kMdAreaDevices).save);
    mode.SetDirty(true);
    EXPECT_TRUE(m.Area(kMdAreaDevices).save);
    CoreLock lock;
    EXPECT_FALSE(m.Area(kMdAreaIdentities).save);
    m.GetIdentityDB()->AddIdentity(ident_test::user(1), false);
    EXPECT_TRUE(m.Area(kMdAreaIdentities).save);
  }
  EXPECT_EQ(MasterFolderController::Current(), nullptr);
  folder.MarkDirty();
}

TEST(MasterFolder, FoldersMergeAcrossDevices) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  SyncFolder* photos = a.AddFolder("Photos", 11);
  a.Start();
  b.Start();
  CoreLock lock;
  // A folder added on A reaches B as a new record.
  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());
  MdFolderInfo* on_b = b.master->FindFolderInfo(11);
  ASSERT_NE(on_b, nullptr);
  EXPECT_EQ(on_b->name, "Photos");
  EXPECT_EQ(on_b->key->GetShareId().size(), photos->GetKey()->GetShareId().size());

  // The earlier creation time wins, and a removal is never undone.
  on_b->create_time = 50;
  on_b->status = 1;
  on_b->ClearDirty();
  MdFolderInfo* on_a = a.master->FindFolderInfo(11);
  on_a->create_time = 100;
  on_a->MarkDirty();
  ASSERT_TRUE(a.master->SaveFolders());
  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());
  on_b = b.master->FindFolderInfo(11);
  EXPECT_EQ(on_b->create_time, 50);
  EXPECT_EQ(on_b->status, 1);
  BencEntity written = ReadRecord(b.Path("folders/11/info.dat"));
  EXPECT_EQ(written.get_int64("createTime"), 50);
  EXPECT_EQ(written.get_int("status"), 1);

  // Directory names that are not a non-zero number are ignored.
  std::filesystem::create_directories(b.Path("folders/0"));
  std::filesystem::copy(b.Path("folders/11"), b.Path("folders/abc"), std::filesystem::copy_options::recursive);
  ASSERT_TRUE(b.master->LoadFolders());
  EXPECT_EQ(b.master->GetFolders().size(), 1u);
}

TEST(MasterFolder, InvitationAndRequestNamesStayInsideTheFolder) {
  FakeClock clock;
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.AddFolder("Photos", 11);
  a.Start();
  CoreLock lock;
  MdFolderInfo* f = a.master->FindFolderInfo(11);
  ASSERT_NE(f, nullptr);
  const char* bad_texts[] = {"../../../../escaped", "A/B", "..", "ABC@../../x:1"};
  for (const char* text : bad_texts) {
    MdInviteInfo invite;
    invite.key = text;
    invite.valid_till = seconds_clock() + 100;
    invite.invite.init_dict();
    f->AddInvite(invite);
    MdRequestInfo request;
    request.user_id = "USER";
    request.invite = text;
    request.permissions = 2;
    f->AddRequest(request);
  }
  MdInviteInfo good;
  good.key = "ABCDEF@example.org:3000";
  good.valid_till = seconds_clock() + 100;
  good.invite.init_dict();
  f->AddInvite(good);
  a.master->SaveFolders();
  // Only the good invitation was written, and nothing outside the folder.
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.dir.path()))
    if (e.path().string().rfind(a.Root(), 0) != 0) written.push_back(e.path().string());
  EXPECT_TRUE(written.empty()) << written[0];
  // Its file is named by a digest: the key is a secret, and file names
  // reach log lines.
  std::vector<std::string> invite_files;
  for (const auto& e : std::filesystem::directory_iterator(a.Path("folders/11/invites")))
    if (e.path().filename().string()[0] != '.') invite_files.push_back(e.path().filename().string());
  ASSERT_EQ(invite_files.size(), 1u);
  EXPECT_EQ(invite_files[0], std::string(good.FileName().c_str()));
  EXPECT_EQ(invite_files[0].find("ABCDEF"), std::string::npos);

  // A record file from another device whose key is a path is refused.
  BencEntity evil;
  evil.init_dict();
  evil.set_string("key", "../../x");
  evil.set_int64("validTill", seconds_clock() + 100);
  evil.set_dict("invite");
  WriteRecord(a.Path("folders/11/invites/evil.dat"), evil);
  Device b(2, key);
  b.Start();
  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());
  ASSERT_NE(b.master->FindFolderInfo(11), nullptr);
  ASSERT_EQ(b.master->FindFolderInfo(11)->invites.size(), 1u);
  EXPECT_EQ(b.master->FindFolderInfo(11)->invites[0].key, good.key);

  // An invitation that expired is dropped from memory at the next save.
  clock.advance_seconds(200);
  a.master->FindFolderInfo(11)->MarkDirty();
  a.master->SaveFolders();
  EXPECT_TRUE(a.master->FindFolderInfo(11)->invites.empty());
}

// Requests answered on another device: a decision replaces an open request,
// a new answer for a known invitation is added, and a request whose
// invitation is gone goes too.
TEST(MasterFolder, RequestsMergeWithTheirInvitations) {
  FakeClock clock;
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.AddFolder("Photos", 11);
  a.Start();
  b.Start();
  CoreLock lock;
  auto invite = [&](const char* text) {
    MdInviteInfo i;
    i.key = text;
    i.valid_till = seconds_clock() + 1000;
    i.invite.init_dict();
    return i;
  };
  auto request = [](const char* user, const char* text, int32_t permissions) {
    MdRequestInfo q;
    q.user_id = user;
    q.invite = text;
    q.permissions = permissions;
    return q;
  };
  MdFolderInfo* f = a.master->FindFolderInfo(11);
  f->AddInvite(invite("INVA"));
  f->AddRequest(request("USERA", "INVA", 1));
  ASSERT_TRUE(a.master->SaveFolders());
  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());

  // On A: the open request is granted, another user's answer arrives, and a
  // second invitation with a request of its own is made.
  f->requests[0].permissions = 3;
  f->requests[0].MarkDirty();
  f->AddRequest(request("USERB", "INVA", 2));
  ASSERT_TRUE(a.master->SaveFolders());
  // On B, an answer whose invitation B no longer has.
  MdFolderInfo* on_b = b.master->FindFolderInfo(11);
  ASSERT_NE(on_b, nullptr);
  on_b->ClearDirtyWithChildren(true);
  Carry(a, b, "folders");
  std::filesystem::create_directories(b.Path("folders/11/requests"));
  BencEntity orphan;
  orphan.init_dict();
  request("USERC", "GONE", 2).Save(orphan);
  WriteRecord(b.Path("folders/11/requests/GONEUSERC.dat"), orphan);
  on_b->requests.push_back(request("USERC", "GONE", 2));
  ASSERT_TRUE(b.master->LoadFolders());
  on_b = b.master->FindFolderInfo(11);
  ASSERT_NE(on_b->FindRequest("USERA", "INVA"), nullptr);
  EXPECT_EQ(on_b->FindRequest("USERA", "INVA")->permissions, 3);
  ASSERT_NE(on_b->FindRequest("USERB", "INVA"), nullptr);
  EXPECT_EQ(on_b->FindRequest("USERC", "GONE"), nullptr);
  const std::string answered = request("USERB", "INVA", 2).FileName().c_str();
  EXPECT_TRUE(file_exists(b.Path("folders/11/requests/" + answered)));
  for (const auto& e : std::filesystem::directory_iterator(b.Path("folders/11/requests")))
    EXPECT_EQ(e.path().filename().string().find("INVA"), std::string::npos) << e.path();
}

// A managed folder's record carries the user's own entries with the
// authorities above them, not the folder's whole list, and another device
// of the user restores key and list from it.
TEST(MasterFolder, ManagedFolderRecordCarriesTheOwnChains) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  acl_test::Folder folder;  // user 0 created it; user 1 was invited
  auto shared_list = std::shared_ptr<FolderACL>(folder.acl.release());
  auto managed = std::make_shared<ManagedFolderKey>(ident_test::user(0), folder.root,
                                                    acl_test::make_access_cert(*folder.root, *ident_test::user(0)));
  managed->SetACL(shared_list);
  ASSERT_TRUE(managed->IsValid());
  a.folders.push_back(new SyncFolder((a.dir / "Team").c_str(), managed, 0, 21));
  SetFolderKeyIdentity(ident_test::user(0));
  a.Start();
  b.Start();
  CoreLock lock;
  MdFolderInfo* record = a.master->FindFolderInfo(21);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->acl);
  EXPECT_NE(record->acl->FindAccessEntry(ident_test::user(0)->GetIdBytes()), nullptr);
  EXPECT_NE(record->acl->FindValidWriteEntryForUser(ident_test::user(0)->GetIdBytes()), nullptr);
  EXPECT_EQ(record->acl->FindAccessEntry(ident_test::user(1)->GetIdBytes()), nullptr);
  EXPECT_NE(ReadRecord(a.Path("folders/21/info.dat")).find("acl"), nullptr);

  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());
  MdFolderInfo* on_b = b.master->FindFolderInfo(21);
  SetFolderKeyIdentity(nullptr);
  ASSERT_NE(on_b, nullptr);
  ASSERT_EQ(on_b->key->GetKind(), FolderKey::kManaged);
  ASSERT_TRUE(on_b->acl);
  EXPECT_NE(on_b->acl->FindAccessEntry(ident_test::user(0)->GetIdBytes()), nullptr);
  EXPECT_EQ(on_b->key->GetShareId().size(), managed->GetShareId().size());
}

// A write that fails leaves the record dirty and the area's save requested,
// so the next idle second writes it; nothing truncated is left behind.
TEST(MasterFolder, AFailedWriteIsTriedAgain) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.AddFolder("Photos", 11);
  a.Start();
  CoreLock lock;
  const std::string info = a.Path("folders/11/info.dat");
  const std::string before = read_file(info);
  ASSERT_FALSE(before.empty());
  // The temporary folder cannot be made: every record write fails.
  std::filesystem::remove_all(a.Path(".sync"));
  write_file(a.Path(".sync"), "in the way");
  MdFolderInfo* f = a.master->FindFolderInfo(11);
  f->name = "Renamed";
  f->MarkDirty();
  MdDeviceInfo* self = a.master->GetCurrentDevice();
  self->SetIp("10.1.2.3");
  a.master->RequestSave(kMdAreaFolders);
  a.master->RequestSave(kMdAreaDevices);
  a.master->SaveChanged();
  EXPECT_TRUE(f->IsDirty());
  EXPECT_TRUE(self->IsDirty());
  EXPECT_TRUE(a.master->Area(kMdAreaFolders).save);
  EXPECT_TRUE(a.master->Area(kMdAreaDevices).save);
  EXPECT_EQ(read_file(info), before);

  std::filesystem::remove(a.Path(".sync"));
  a.master->TickMaster();  // countdown 0: the tick saves
  EXPECT_FALSE(f->IsDirty());
  EXPECT_FALSE(a.master->Area(kMdAreaFolders).save);
  EXPECT_EQ(ReadRecord(info).get_string("name"), "Renamed");
  EXPECT_FALSE(self->IsDirty());
  EXPECT_FALSE(a.master->Area(kMdAreaDevices).save);
  EXPECT_EQ(ReadRecord(a.Path("devices/" + std::string(a.id.ToBase32().c_str()) + "/info.dat")).get_string("ip"),
            "10.1.2.3");
}

TEST(MasterFolder, TickWaitsForFilesThenReloads) {
  FakeClock clock;
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  md_test::TestMaster& m = a.Start();
  CoreLock lock;
  m.up_to_date = false;
  m.RequestReload(kMdAreaFolders);
  ASSERT_EQ(m.GetReloadCountdown(), 1);
  for (int i = 1; i <= 10; i++) {
    m.TickMaster();
    EXPECT_EQ(m.GetReloadCountdown(), i + 1);
    EXPECT_TRUE(a.posted.empty());
  }
  m.TickMaster();
  EXPECT_EQ(m.GetReloadCountdown(), 0);
  ASSERT_EQ(a.posted.size(), 1u);
  a.RunPosted();
  EXPECT_FALSE(m.Area(kMdAreaFolders).reload);

  // A reload message for a master folder the manager no longer runs does
  // nothing.
  m.RequestReload(kMdAreaDevices);
  m.up_to_date = true;
  m.TickMaster();
  ASSERT_EQ(a.posted.size(), 1u);
  std::erase(a.folders, static_cast<SyncFolder*>(&m));
  a.RunPosted();
  EXPECT_TRUE(m.Area(kMdAreaDevices).reload);
  a.folders.push_back(&m);
}

TEST(MasterFolder, DiskFigureRounding) {
  struct Row {
    int64_t in, out;
  } rows[] = {{0, 0},         {1000, 1000},   {1001, 1000},   {1234, 1230},     {10009, 10000},
              {10010, 10000}, {12345, 12300}, {99999, 99900}, {100099, 100000}, {123456789, 123000000}};
  for (const Row& r : rows) EXPECT_EQ(RoundDiskFigure(r.in), r.out) << r.in;
}

TEST(MasterFolder, NewMasterFolderGetsAPrivateDirectoryAndAKey) {
  TempDir storage;
  qstring saved = GetStoragePath();
  SetStoragePath(storage.path().c_str());
  struct Added {
    std::string path, key;
  } added;
  int32_t error = -1;
  SyncMasterFolder* made = CreateMasterFolder(
      "", &error,
      [](void* context, const char* path, const char* key, int32_t*) -> SyncFolder* {
        *static_cast<Added*>(context) = {path, key};
        return nullptr;
      },
      &added);
  SetStoragePath(saved.c_str());
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(added.key[0], 'M');
  EXPECT_EQ(added.key.size(), 33u);
  EXPECT_EQ(added.path.rfind(storage.path() + "/.SyncUser", 0), 0u) << added.path;
  struct stat st;
  ASSERT_EQ(stat(added.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MasterFolder, IdentityArea) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.AddFolder("Photos", 11);
  a.Start();
  CoreLock lock;
  ASSERT_TRUE(a.master->SaveIdentity());

  // A joining device without the identity waits for it.
  b.identity.reset();
  md_test::TestMaster& mb = b.Start();
  mb.TryLoadIdentity();
  EXPECT_TRUE(mb.IsWaitingIdentity());
  EXPECT_FALSE(mb.LoadFolders());
  // Its own folder-mode files (from before it joined) go when it arrives.
  const std::string own_modes = "devices/" + std::string(b.id.ToBase32().c_str()) + "/folders";
  std::filesystem::create_directories(b.Path(own_modes));
  write_file(b.Path(own_modes + "/11"), "d2:idi11ee");
  Carry(a, b, "identity.dat");
  ASSERT_TRUE(mb.LoadIdentity());
  EXPECT_FALSE(mb.IsWaitingIdentity());
  EXPECT_EQ(b.identities_set, 1);
  ASSERT_TRUE(b.identity);
  EXPECT_EQ(b.identity->GetId(), ident_test::user(0)->GetId());
  EXPECT_TRUE(b.identity->HasPrivateKeys());
  EXPECT_EQ(b.events.identity_updated, 1);
  EXPECT_FALSE(file_exists(b.Path(own_modes + "/11")));

  // Known identities: untrusted first, then trusted; the own identity is
  // never written among them.
  IdentityDB* db = a.master->GetIdentityDB();
  ASSERT_NE(db, nullptr);
  std::shared_ptr<UserIdentity> other = ident_test::user(1);
  db->AddIdentity(std::make_shared<UserIdentity>(ident_test::stored(*other, false)), false);
  ASSERT_TRUE(a.master->SaveIdentityDB());
  const std::string id = other->GetId().c_str();
  EXPECT_TRUE(file_exists(a.Path("identities/untrusted/" + id)));
  EXPECT_FALSE(file_exists(a.Path("identities/" + id)));
  db->AddIdentity(std::make_shared<UserIdentity>(ident_test::stored(*other, false)), true);
  ASSERT_TRUE(a.master->SaveIdentityDB());
  EXPECT_TRUE(file_exists(a.Path("identities/" + id)));
  EXPECT_FALSE(file_exists(a.Path("identities/untrusted/" + id)));
  EXPECT_FALSE(file_exists(a.Path("identities/" + std::string(a.identity->GetId().c_str()))));
  // What is written there is public only.
  EXPECT_EQ(ReadRecord(a.Path("identities/" + id)).find("private_keys"), nullptr);

  // Another device learns the identity as trusted, and its own as well.
  Carry(a, b, "identities");
  IdentityDB* db_b = mb.GetIdentityDB();
  ASSERT_TRUE(mb.LoadIdentityDB());
  EXPECT_NE(db_b->FindIdentity(other->GetIdBytes(), true), nullptr);
  EXPECT_NE(db_b->FindIdentity(b.identity->GetIdBytes(), true), nullptr);
}

}  // namespace
