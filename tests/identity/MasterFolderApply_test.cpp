// Folder modes applied on a second device: the records a device wrote reach
// another device of the user, whose local folders then follow its folder
// modes or its default sync level; two records of one folder are joined;
// records from another device can never place a folder outside the folders
// storage path nor bring an access list that does not verify; a folder's
// unlimited invitation is answered by the folder on every device.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/ManagedFolderKey.h"
#include "foundation/FileUtil.h"
#include "identity/FolderACL.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/MasterInvite.h"
#include "identity/ShareLink.h"
#include "sync/FolderKeyLoader.h"
#include "tests/common/file_io.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/master_folder_support.h"

namespace {

using md_test::Carry;
using md_test::Device;

SyncFolder* AddKeyed(Device& d, const std::string& name, uint64_t id, const qstring& key_text) {
  std::string path = d.dir / name;
  auto* f = new SyncFolder(path.c_str(), CreateUnmanagedFolderKey(key_text.c_str()), 0, id);
  d.folders.push_back(f);
  return f;
}

// B's master folder reads what A wrote and applies it.
void CarryAndApply(Device& a, Device& b) {
  CoreLock lock;
  a.master->SaveFolders();
  a.master->SaveDevices();
  Carry(a, b, "folders");
  if (std::filesystem::exists(a.Path("devices"))) Carry(a, b, "devices");
  b.master->ReloadAll();
}

std::string Rel(const Device& d, const std::string& path) {
  std::string root = d.dir.path().c_str();
  return path.rfind(root + "/", 0) == 0 ? path.substr(root.size() + 1) : path;
}

struct ApplyCase {
  const char* name;
  int32_t b_level;     // B's default sync level
  bool b_mode_chosen;  // B's user chose how folders are added
  std::function<void(Device& a, Device& b)> arrange;
  // After A entered its folders (core lock held); may be empty.
  std::function<void(Device& a, Device& b)> edit;
  std::vector<std::string> created;  // on B, below its folders storage path
  int32_t selective;                 // of the folder created: 1, 0, or -1 for none
  std::vector<uint64_t> removed;     // local folders B removed
  int applied_events;
  std::function<void(Device& a, Device& b)> check;
};

TEST(MasterFolderApply, FolderChangesReachTheOtherDevice) {
  const qstring encrypted = SyncSecret::Parse(SyncSecret::GenerateV3().c_str())->GetEncryptedText();
  const std::vector<ApplyCase> cases = {
      {"a new folder in B's default level 2 is made in full",
       2,
       true,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       nullptr,
       {"Photos"},
       0,
       {},
       1,
       [](Device&, Device& b) {
         CoreLock lock;
         // The new folder entered B's own record with its mode.
         const MdFolderMode* m = b.master->GetCurrentDevice()->FindFolderMode(11);
         ASSERT_NE(m, nullptr);
         EXPECT_TRUE(m->added);
         EXPECT_EQ(m->mode, kMdModeSyncAll);
       }},
      {"level 1 makes it selective",
       1,
       true,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       nullptr,
       {"Photos"},
       1,
       {},
       1,
       nullptr},
      {"the user has not chosen: skipped, the event still raised",
       2,
       false,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       nullptr,
       {},
       -1,
       {},
       1,
       nullptr},
      {"level 0 records 'not added' and writes no mode file",
       0,
       true,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       nullptr,
       {},
       -1,
       {},
       0,
       [](Device&, Device& b) {
         CoreLock lock;
         const MdFolderMode* m = b.master->GetCurrentDevice()->FindFolderMode(11);
         ASSERT_NE(m, nullptr);
         EXPECT_FALSE(m->added);
         EXPECT_EQ(m->mode, kMdModeNotAdded);
         b.master->SaveDevices();
         EXPECT_FALSE(file_exists(b.Path("devices/" + std::string(b.id.ToBase32().c_str()) + "/folders/11")));
       }},
      {"taken names are numbered",
       2,
       true,
       [](Device& a, Device& b) {
         a.AddFolder("Photos", 11);
         std::filesystem::create_directories(b.dir / "Photos");
         std::filesystem::create_directories(b.dir / "Photos (1)");
       },
       nullptr,
       {"Photos (2)"},
       0,
       {},
       1,
       nullptr},
      {"an encrypted key is never selective",
       1,
       true,
       [&](Device& a, Device&) { AddKeyed(a, "Vault", 11, encrypted); },
       nullptr,
       {"Vault"},
       0,
       {},
       1,
       nullptr},
      {"a mode A wrote for B wins over B's level 0",
       0,
       true,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       [](Device& a, Device& b) {
         // B's record must be known to A first.
         b.master->SaveDevices();
         Carry(b, a, "devices");
         a.master->LoadDevices();
         EXPECT_TRUE(a.master->AddFolderToDevice(11, b.id, kMdModeSelective));
       },
       {"Photos"},
       1,
       {},
       1,
       nullptr},
      {"removed from all devices and absent here: nothing",
       2,
       true,
       [](Device& a, Device&) { a.AddFolder("Photos", 11); },
       [](Device& a, Device&) {
         a.master->FindFolderInfo(11)->status = 1;
         a.master->FindFolderInfo(11)->MarkDirty();
       },
       {},
       -1,
       {},
       0,
       nullptr},
      {"removed from all devices and present here: removed",
       2,
       true,
       [](Device& a, Device& b) {
         SyncFolder* f = a.AddFolder("Photos", 11);
         AddKeyed(b, "Mine", 11, f->GetKey()->GetSecret()->GetText());
       },
       [](Device& a, Device&) {
         a.master->FindFolderInfo(11)->status = 1;
         a.master->FindFolderInfo(11)->MarkDirty();
       },
       {},
       -1,
       {11},
       1,
       nullptr},
      {"B's own mode 'not added' removes its copy; 'selective' switches one",
       2,
       true,
       [](Device& a, Device& b) {
         SyncFolder* f = a.AddFolder("Photos", 11);
         SyncFolder* g = a.AddFolder("Docs", 12);
         AddKeyed(b, "P", 11, f->GetKey()->GetSecret()->GetText());
         AddKeyed(b, "D", 12, g->GetKey()->GetSecret()->GetText());
         b.master->SaveChanged();
         CoreLock lock;
         b.master->InitWithCurrentFolders();
         b.master->FindDeviceInfo(b.id)->FindFolderMode(11)->added = false;
         b.master->FindDeviceInfo(b.id)->FindFolderMode(11)->MarkDirty();
         b.master->FindDeviceInfo(b.id)->FindFolderMode(12)->mode = kMdModeSelective;
         b.master->FindDeviceInfo(b.id)->FindFolderMode(12)->MarkDirty();
       },
       nullptr,
       {},
       -1,
       {11},
       1,
       [](Device&, Device& b) { EXPECT_TRUE(b.Local(12)->IsSelectiveSync()); }},
      {"a local folder of the same key under another id takes the record's id",
       2,
       true,
       [](Device& a, Device& b) {
         SyncFolder* f = a.AddFolder("Photos", 11);
         AddKeyed(b, "Photos", 40, f->GetKey()->GetSecret()->GetText());
         CoreLock lock;
         b.master->InitWithCurrentFolders();
         // A's record of the folder: B holds a mode for it under its own id.
       },
       nullptr,
       {},
       -1,
       {},
       0,
       [](Device&, Device& b) {
         CoreLock lock;
         // Two records of one folder with equal keys: the larger id stays.
         std::vector<int64_t> ids;
         for (const MdFolderInfo& r : b.master->GetFolders()) ids.push_back(r.id);
         EXPECT_EQ(ids, std::vector<int64_t>{40});
         EXPECT_NE(b.Local(40), nullptr);
         EXPECT_NE(b.master->GetCurrentDevice()->FindFolderMode(40), nullptr);
         EXPECT_FALSE(std::filesystem::exists(b.Path("folders/11")));
       }},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qstring key = SyncSecret::GenerateMaster();
    Device a(1, key), b(2, key);
    b.default_level = c.b_level;
    a.Start();
    b.Start();
    if (c.b_mode_chosen) {
      CoreLock lock;
      b.master->SetConnectModeInitialized(true);
    }
    c.arrange(a, b);
    {
      CoreLock lock;
      a.master->InitWithCurrentFolders();
      if (c.edit) c.edit(a, b);
    }
    b.events.applied = 0;
    CarryAndApply(a, b);
    std::vector<std::string> created;
    for (const std::string& p : b.created) created.push_back(Rel(b, p));
    EXPECT_EQ(created, c.created);
    if (c.selective >= 0 && !b.created.empty()) {
      SyncFolder* f = b.folders.back();
      EXPECT_EQ(f->IsSelectiveSync(), c.selective == 1);
    }
    EXPECT_EQ(b.removed, c.removed);
    EXPECT_EQ(b.events.applied, c.applied_events);
    if (c.check) c.check(a, b);
  }
}

// Two records of one folder: a key that can sign beats one that cannot
// whatever the ids; with equal keys the larger id stays, and this device's
// folder and mode move to it.
TEST(MasterFolderApply, DuplicateRecordsAreJoined) {
  const qstring key = SyncSecret::GenerateMaster();
  const qstring rw = SyncSecret::GenerateV2();
  const qstring ro = SyncSecret::Parse(rw.c_str())->MakeReadOnlyText();
  struct Case {
    const char* name;
    qstring local_key;
    int64_t other_id;
    qstring other_key;
    int64_t staying;
  } cases[] = {
      {"a read-write record beats a larger read-only one", rw, 90, ro, 11},
      {"a read-write record beats a smaller read-only one", rw, 5, ro, 11},
      {"equal keys: the larger id", rw, 90, rw, 90},
      {"equal keys: the larger id is the local one", rw, 5, rw, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device a(1, key);
    AddKeyed(a, "Photos", 11, c.local_key);
    a.Start();
    CoreLock lock;
    MdFolderInfo other;
    other.id = c.other_id;
    other.name = "Photos";
    other.key = CreateUnmanagedFolderKey(c.other_key.c_str());
    a.master->GetFolders().push_back(other);
    ASSERT_TRUE(a.master->ApplyFoldersChanges());
    std::vector<int64_t> ids;
    for (const MdFolderInfo& r : a.master->GetFolders()) ids.push_back(r.id);
    EXPECT_EQ(ids, std::vector<int64_t>{c.staying});
    ASSERT_EQ(a.folders.size(), 2u);
    EXPECT_EQ(a.folders[0]->GetId(), static_cast<uint64_t>(c.staying));
    const MdFolderMode* m = a.master->GetCurrentDevice()->FindFolderMode(c.staying);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->added);
    EXPECT_TRUE(a.created.empty());
  }
}

// Adding a folder to this device in a mode that adds nothing answers false
// and adds nothing; unknown folders and devices are refused.
TEST(MasterFolderApply, AddFolderToDeviceRefusals) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.default_level = 0;
  b.AddFolder("Photos", 11);
  b.Start();
  a.Start();
  {
    CoreLock lock;
    b.master->SaveChanged();
  }
  CarryAndApply(b, a);
  CoreLock lock;
  PeerID stranger;
  EXPECT_FALSE(a.master->AddFolderToDevice(11, a.id, kMdModeUnset));  // level 0 adds nothing
  EXPECT_FALSE(a.master->AddFolderToDevice(11, a.id, kMdModeNotAdded));
  EXPECT_FALSE(a.master->AddFolderToDevice(99, a.id, kMdModeSyncAll));
  EXPECT_FALSE(a.master->AddFolderToDevice(11, stranger, kMdModeSyncAll));
  EXPECT_TRUE(a.created.empty());
  EXPECT_TRUE(a.master->AddFolderToDevice(11, a.id, kMdModeSyncAll));
  EXPECT_EQ(a.created.size(), 1u);
}

// Records another device wrote, made to do harm: a folder name with a path
// in it, and an access list that does not verify against the key's root.
TEST(MasterFolderApply, HostileRecords) {
  struct Case {
    const char* name;
    const char* folder_name;
    std::vector<std::string> created;
  } names[] = {
      {"a name with a path stays one component", "../md54-outside", {".._md54-outside"}},
      {"separators and link characters are replaced", "a/b\\c;d", {"a_b_c_d"}},
      {"a name that is only a parent reference is refused", "..", {}},
      {"a name that is only a dot is refused", ".", {}},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    const qstring key = SyncSecret::GenerateMaster();
    Device a(1, key), b(2, key);
    a.AddFolder("Photos", 11);
    a.Start();
    b.Start();
    {
      CoreLock lock;
      b.master->SetConnectModeInitialized(true);
      a.master->FindFolderInfo(11)->name = c.folder_name;
      a.master->FindFolderInfo(11)->MarkDirty();
    }
    CarryAndApply(a, b);
    std::vector<std::string> created;
    for (const std::string& p : b.created) created.push_back(Rel(b, p));
    EXPECT_EQ(created, c.created);
    // Nothing appeared outside B's scratch directory.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(b.dir.path().c_str()).parent_path() / "md54-outside"));
  }

  // A managed folder's record whose list holds an entry with a broken
  // signature is not used; the genuine list is.
  for (bool tamper : {true, false}) {
    SCOPED_TRACE(tamper ? "a signature changed" : "the genuine list");
    const qstring key = SyncSecret::GenerateMaster();
    Device a(1, key), b(2, key);
    acl_test::Folder team;
    auto list = std::shared_ptr<FolderACL>(team.acl.release());
    auto managed = std::make_shared<ManagedFolderKey>(ident_test::user(0), team.root,
                                                      acl_test::make_access_cert(*team.root, *ident_test::user(0)));
    managed->SetACL(list);
    a.folders.push_back(new SyncFolder((a.dir / "Team").c_str(), managed, 0, 21));
    SetFolderKeyIdentity(ident_test::user(0));
    a.Start();
    b.Start();
    {
      CoreLock lock;
      b.master->SetConnectModeInitialized(true);
      a.master->SaveFolders();
    }
    if (tamper) {
      BencEntity record = md_test::ReadRecord(a.Path("folders/21/info.dat"));
      BencEntity* entries = record.find("acl")->get_list("entries");
      ASSERT_GT(entries->list_size(), 0);
      for (int64_t i = 0; i < entries->list_size(); i++) {
        BencEntity* signature = entries->list_at(i)->find("signature");
        size_t n = 0;
        const char* bytes = signature->get_bytes("value", &n);
        ASSERT_GT(n, 0u);
        Vector<uint8_t> changed;
        changed.append(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(n));
        changed[n / 2] ^= 0x5a;
        signature->erase("value");
        signature->set_bytes("value", changed);
      }
      md_test::WriteRecord(a.Path("folders/21/info.dat"), record);
    }
    {
      CoreLock lock;
      Carry(a, b, "folders");
      b.master->ReloadAll();
    }
    SetFolderKeyIdentity(nullptr);
    EXPECT_EQ(b.created.size(), tamper ? 0u : 1u);
  }
}

}  // namespace

// An invitation a folder issues without a limit on approvals is kept in the
// folder's record, and the folder the record makes on another device of the
// user answers it too; one with a limit stays with the device that made it.
TEST(MasterFolderApply, AnUnlimitedInvitationIsAnsweredOnEveryDevice) {
  InstallFolderInvitations();
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  SyncFolder* photos = AddKeyed(a, "Photos", 11, SyncSecret::GenerateV2());
  a.Start();
  b.Start();
  {
    CoreLock lock;
    b.master->SetConnectModeInitialized(true);
    a.master->InitWithCurrentFolders();
  }
  ShareLink unlimited(photos->GenerateLink(3, 0, 0, 0, true, 0));
  ShareLink limited(photos->GenerateLink(3, 0, 1, 0, true, 0));
  ASSERT_TRUE(unlimited.IsValid());
  ASSERT_TRUE(limited.IsValid());
  {
    CoreLock lock;
    ASSERT_NE(a.master->FindFolderInfo(11), nullptr);
    std::vector<std::string> recorded;
    for (const MdInviteInfo& i : a.master->FindFolderInfo(11)->invites) recorded.push_back(i.key.c_str());
    EXPECT_EQ(recorded, std::vector<std::string>{unlimited.invite_key().c_str()});
  }
  CarryAndApply(a, b);
  SyncFolder* there = b.Local(11);
  ASSERT_NE(there, nullptr);
  {
    CoreLock lock;
    auto* invitations = dynamic_cast<FolderInvitationsImpl*>(there->GetInvitations());
    ASSERT_NE(invitations, nullptr);
    ASSERT_EQ(invitations->IssuedCount(), 1u);
    EXPECT_EQ(std::string(invitations->issued()[0]->GetKeyText().c_str()), unlimited.invite_key().c_str());
  }
  SetFolderInvitationsMaker(nullptr);
}
