// The keeper of the event notifications on a simulated device, with the
// clock moved by the test: the usage tips after installation, the
// housekeeping period, the disk-full and access-change producers, marking
// notifications used, the state kept in the core state file, and one tip
// made on two devices ending as one.
#include <gtest/gtest.h>

#include <filesystem>

#include "EventNotifications/ACLEventNotification.h"
#include "EventNotifications/FolderErrorNotification.h"
#include "EventNotifications/MarketingEventNotification.h"
#include "EventNotifications/NotificationFactory.h"
#include "EventNotifications/TipTable.h"
#include "EventNotifications/TriggerEventNotification.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "identity/FolderUsers.h"
#include "runtime/SettingsRecords.h"
#include "sync/FolderState.h"
#include "tests/EventNotifications/notifications_support.h"
#include "tests/identity/acl_fixture.h"

namespace {

constexpr int64_t kDay = 86400;

using notif_test::Announcements;
using notif_test::DeviceHost;

// A device with its master folder and the keeper, installed `installed_ago`
// seconds before now, the producers registered as after a start.
struct Fixture {
  explicit Fixture(int64_t installed_ago = 0) : device(1, SyncSecret::GenerateMaster()) {
    device.Start();
    g_settings.install_time = NotificationsNow() - installed_ago;
    install = g_settings.install_time;
    keeper = std::make_unique<EventNotificationsController>(std::make_unique<DeviceHost>(device));
    SetNotificationServices(keeper->Services());
    device.listeners.Add(&heard, "heard");
    keeper->LoadState(nullptr);
  }
  ~Fixture() { keeper.reset(); }
  void At(int64_t seconds_after_install) {
    clock.advance_seconds(install + seconds_after_install - NotificationsNow());
  }
  void Tell(const std::function<void(SyncCoreListener*)>& event) { device.listeners.Deliver(event); }
  // A folder of the user's, removed again (the manager's order: out of the
  // list, then told).
  void RemoveFolder(SyncFolder* f) {
    std::erase(device.folders, f);
    Tell([f](SyncCoreListener* l) { l->OnSyncFolderRemoved(f, false); });
    delete f;
  }

  FakeClock clock;
  md_test::Device device;
  int64_t install = 0;
  Announcements heard;
  std::unique_ptr<EventNotificationsController> keeper;
};

TEST(EventNotificationsController, TipsAppearAndExpireAfterInstallation) {
  Fixture f;
  CoreLock lock;
  TriggerNotificationController& tips = f.keeper->tips();

  // In the first week the user's last folder goes: the tip on adding folders
  // waits for the end of the first week.
  f.At(kDay);
  SyncFolder* first = f.device.AddFolder("first", 1);
  f.RemoveFolder(first);
  std::shared_ptr<TriggerEventNotification> guide = tips.FindTip(tips::kAdvancedGuide);
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->GetStart(), f.install + 7 * kDay);
  EXPECT_EQ(guide->GetExp(), f.install + 30 * kDay);
  struct Row {
    int64_t at;
    size_t shown;
    int announced;
  } rows[] = {
      {7 * kDay - 30, 0, 0},  // not yet
      {7 * kDay, 1, 1},       // its start: announced once
      {7 * kDay + 30, 1, 1},  // not again
      {30 * kDay, 1, 1},      // its last second
      {30 * kDay + 1, 0, 1},  // over
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    f.At(r.at);
    f.keeper->Housekeeping();
    EXPECT_EQ(f.keeper->CountNewNotifications(), r.shown);
    EXPECT_EQ(f.heard.Of(guide->GetId()), r.announced);
  }
  BencEntity listed;
  f.keeper->Serialize(listed);
  EXPECT_EQ(listed.get_list("value")->list_size(), 0);
}

TEST(EventNotificationsController, TipsFollowWhatTheUserDoes) {
  auto add_folder = [](Fixture& f, const char* name, uint64_t id) {
    int32_t error = 0;
    std::string path = f.device.dir / name;
    f.device.CreateFolder(path.c_str(), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), 0, id, &error);
    ASSERT_EQ(error, 0);
  };
  {
    Fixture f;
    CoreLock lock;
    TriggerNotificationController& tips = f.keeper->tips();
    f.At(kDay);
    f.RemoveFolder(f.device.AddFolder("first", 1));
    std::shared_ptr<TriggerEventNotification> guide = tips.FindTip(tips::kAdvancedGuide);
    ASSERT_TRUE(guide);
    // Another removal while none is left makes no second tip.
    f.Tell([](SyncCoreListener* l) { l->OnSyncFolderRemoved(nullptr, false); });
    EXPECT_EQ(f.device.master->GetNotifications().size(), 1u);

    // A folder added while another has selective sync on: the selective
    // sync tip is made and used at once; the folder tip is used.
    f.device.AddFolder("selective", 2)->SetSelectiveSync(true, 0);
    add_folder(f, "added", 3);
    EXPECT_TRUE(guide->IsUsed());
    EXPECT_EQ(f.heard.Of(guide->GetId()), 1);  // told when it was used
    std::shared_ptr<TriggerEventNotification> select = tips.FindTip(tips::kSelectiveSync);
    ASSERT_TRUE(select);
    EXPECT_TRUE(select->IsUsed());
    EXPECT_EQ(select->GetStart(), NotificationsNow() + 7 * kDay);
  }
  {
    // Without a selective folder the tip stays until selective sync is on.
    Fixture f;
    CoreLock lock;
    add_folder(f, "added", 3);
    std::shared_ptr<TriggerEventNotification> select = f.keeper->tips().FindTip(tips::kSelectiveSync);
    ASSERT_TRUE(select);
    EXPECT_FALSE(select->IsUsed());
    EXPECT_FALSE(f.keeper->tips().FindTip(tips::kAdvancedGuide));
    f.Tell([](SyncCoreListener* l) { l->OnSyncFolderSelectiveSyncModeChanged(nullptr, false, false); });
    EXPECT_FALSE(select->IsUsed());
    f.Tell([](SyncCoreListener* l) { l->OnSyncFolderSelectiveSyncModeChanged(nullptr, true, true); });
    EXPECT_TRUE(select->IsUsed());

    // Tips are made only within 30 days of installation.
    f.At(30 * kDay);
    EXPECT_TRUE(f.keeper->tips().IsTipPeriod());
    f.At(30 * kDay + 1);
    EXPECT_FALSE(f.keeper->tips().IsTipPeriod());
  }
}

TEST(EventNotificationsController, NoTipsLongAfterInstallation) {
  for (int64_t days : {30, 31}) {
    SCOPED_TRACE(days);
    Fixture f(days * kDay);
    CoreLock lock;
    EXPECT_EQ(f.device.listeners.Contains(&f.keeper->tips()), days == 30);
    EXPECT_TRUE(f.device.listeners.Contains(&f.keeper->events()));
  }
}

TEST(EventNotificationsController, HousekeepingRunsEveryThirtySeconds) {
  Fixture f;
  CoreLock lock;
  const int64_t t0 = NotificationsNow();
  auto message = std::make_shared<MarketingEventNotification>();
  BencEntity server;
  server.init_dict();
  server.set_int64("id", 9);
  server.set_int64("start", t0);
  server.set_int64("exp", t0 + 10);
  server.set_list("notification")->list_append_dict()->set_string("language", "en");
  server.get_list("notification")->list_at(0)->set_string("text", "hello");
  ASSERT_TRUE(message->InitFromServer(server));
  ASSERT_TRUE(f.keeper->AddNotification(message));
  EXPECT_EQ(f.heard.Of(message->GetId()), 1);  // new when added

  f.keeper->Housekeeping();  // runs: the message is still alive
  EXPECT_FALSE(message->IsUsed());
  f.clock.advance_seconds(29);  // expired, but within the period
  f.keeper->Housekeeping();
  EXPECT_FALSE(message->IsUsed());
  f.clock.advance_seconds(1);
  f.keeper->Housekeeping();
  EXPECT_TRUE(message->IsUsed());
  EXPECT_EQ(f.heard.Of(message->GetId()), 2);
  EXPECT_EQ(f.keeper->marketing().Ticks(), 3u);  // every call
  // A dead notification is not added.
  EXPECT_FALSE(f.keeper->AddNotification(message));
}

TEST(EventNotificationsController, DiskFullUntilSpaceReturns) {
  Fixture f;
  SyncFolder* folder = f.device.AddFolder("photos", 4);
  CoreLock lock;
  folder->GetState().SetError(FolderErrorNotification::kDiskFull);
  f.Tell([folder](SyncCoreListener* l) { l->OnDiskFull(folder); });
  f.Tell([folder](SyncCoreListener* l) { l->OnDiskFull(folder); });  // already listed
  ASSERT_EQ(f.keeper->local().size(), 1u);
  std::vector<std::shared_ptr<NotificationBase>> shown = f.keeper->CollectNewNotifications();
  ASSERT_EQ(shown.size(), 1u);
  const qstring id = shown[0]->GetId();
  EXPECT_EQ(f.heard.Of(id), 1);
  BencEntity listed;
  f.keeper->Serialize(listed);
  BencEntity* entry = listed.get_list("value")->list_get_dict(0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_string("type"), "foldererror");
  EXPECT_EQ(entry->get_dict("data")->get_string("folder"), "4");

  // Space returns: it goes at the next housekeeping, told once more.
  folder->GetState().SetError(0);
  f.keeper->Housekeeping();
  EXPECT_TRUE(f.keeper->local().empty());
  EXPECT_EQ(f.heard.Of(id), 2);
  EXPECT_EQ(f.keeper->CountNewNotifications(), 0u);
}

TEST(EventNotificationsController, AccessChangeOfThisUser) {
  Fixture f;
  SyncFolder* folder = f.device.AddFolder("team", 6);
  CoreLock lock;
  auto root = ident_test::make_root(*ident_test::user(0));
  auto view = [&](int user) {
    auto entry = std::make_shared<AccessACLEntry>(acl_test::public_of(*ident_test::user(user)), *root, 0);
    return std::make_shared<FolderUser>(entry, nullptr, nullptr);
  };
  // Another user's change is not this user's news.
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderUserAccessChanged(folder, view(1), 3); });
  EXPECT_TRUE(f.device.master->GetNotifications().empty());
  // An unmanaged folder has no access list.
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(folder); });
  EXPECT_TRUE(f.device.master->GetNotifications().empty());

  auto mine = view(0);
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderUserAccessChanged(folder, mine, FolderUser::kReadOnly); });
  ASSERT_EQ(f.device.master->GetNotifications().size(), 1u);
  auto change = std::dynamic_pointer_cast<ACLEventNotification>(f.device.master->GetNotifications()[0]);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->GetAccess(), FolderUser::kReadOnly);
  EXPECT_EQ(change->GetFolderId(), 6u);
  EXPECT_EQ(change->GetAclTime(), mine->access()->GetTime());
  EXPECT_EQ(f.heard.Of(change->GetId()), 1);
  // The same change again adds nothing; it is shared through the master
  // folder's record.
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderUserAccessChanged(folder, mine, FolderUser::kReadOnly); });
  EXPECT_EQ(f.device.master->GetNotifications().size(), 1u);
  ASSERT_TRUE(f.device.master->SaveNotifications());
  EXPECT_TRUE(std::filesystem::exists(f.device.Path("notifications/" + std::string(change->GetId().c_str()) + ".dat")));
}

// The access list of a managed folder changed for this device: the access
// it now gives this user, signed by the owner's authority; a revoked folder
// means no access at all.
TEST(EventNotificationsController, AccessListChangedOnAManagedFolder) {
  Fixture f;
  acl_test::Folder team;
  std::shared_ptr<FolderACL> acl{team.acl.get(), [](FolderACL*) {}};
  auto key = std::make_shared<ManagedFolderKey>(ident_test::user(0), team.root,
                                                acl_test::make_access_cert(*team.root, *ident_test::user(0)));
  std::string path = f.device.dir / "team";
  std::filesystem::create_directories(path);
  auto* folder = new SyncFolder(path.c_str(), key, 0, 8);
  f.device.folders.push_back(folder);
  CoreLock lock;
  // Without its list nothing can be said.
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(folder); });
  EXPECT_TRUE(f.device.master->GetNotifications().empty());

  key->SetACL(acl);
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(folder); });
  ASSERT_EQ(f.device.master->GetNotifications().size(), 1u);
  auto owner = std::dynamic_pointer_cast<ACLEventNotification>(f.device.master->GetNotifications()[0]);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->GetAccess(), FolderUser::kOwner);
  BencEntity answer;
  owner->Serialize(answer);
  EXPECT_EQ(answer.get_dict("data")->get_string("authorid"), base32_encode(ident_test::user(0)->GetIdBytes()));
  // The author's name comes from the master folder's identities.
  EXPECT_EQ(owner->GetAuthorName(), "owner");
  BencEntity record;
  record.init_dict();
  EXPECT_EQ(owner->Save(record), 0);

  folder->GetState().SetError(kFolderErrorAccessRevoked);
  f.Tell([&](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(folder); });
  ASSERT_EQ(f.device.master->GetNotifications().size(), 2u);
  auto revoked = std::dynamic_pointer_cast<ACLEventNotification>(f.device.master->GetNotifications()[1]);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->GetAccess(), FolderUser::kNone);
  record.init_dict();
  EXPECT_EQ(revoked->Save(record), 0);
}

// Marking used answers 0 when a notification had the id, 1 when none had.
TEST(EventNotificationsController, MarkingUsed) {
  Fixture f;
  SyncFolder* folder = f.device.AddFolder("photos", 4);
  CoreLock lock;
  f.keeper->tips().CreateTip(tips::kSelectiveSync, f.install - 7 * kDay);
  std::shared_ptr<TriggerEventNotification> tip = f.keeper->tips().FindTip(tips::kSelectiveSync);
  ASSERT_TRUE(tip);
  folder->GetState().SetError(FolderErrorNotification::kDiskFull);
  f.Tell([folder](SyncCoreListener* l) { l->OnDiskFull(folder); });
  ASSERT_EQ(f.keeper->CountNewNotifications(), 2u);
  qstring local_id;
  f.keeper->local().for_each([&](const std::shared_ptr<EventNotification>& n) { local_id = n->GetId(); });

  struct Row {
    const char* what;
    qstring id;
    int answer;
    size_t shown_after;
  } rows[] = {
      {"unknown id", "12345", 1, 2},     {"empty id", "", 1, 2},
      {"the tip", tip->GetId(), 0, 1},   {"the tip again", tip->GetId(), 0, 1},
      {"the local one", local_id, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(f.keeper->MarkNotificationUsed(r.id), r.answer);
    EXPECT_EQ(f.keeper->CountNewNotifications(), r.shown_after);
  }
  EXPECT_TRUE(tip->IsUsed());
  EXPECT_TRUE(tip->IsDirty());  // written again for the other devices
  // Told when it was added (already shown) and when it was used, not again.
  EXPECT_EQ(f.heard.Of(tip->GetId()), 2);

  // Without a master folder only local notifications can be marked.
  auto master = std::move(f.device.master);
  std::erase(f.device.folders, static_cast<SyncFolder*>(master.get()));
  EXPECT_EQ(f.keeper->MarkNotificationUsed(tip->GetId()), 1);
  EXPECT_FALSE(f.keeper->AddNotification(std::make_shared<TriggerEventNotification>()));
  f.device.master = std::move(master);
  f.device.folders.push_back(f.device.master.get());
}

// The "notifications" value of the core state file: what earlier versions
// wrote loads, and the message fetch's times and last message id are written
// back (0 for those missing or unreadable).
TEST(EventNotificationsController, StateFileValue) {
  struct Row {
    const char* stored;  // null: no value
    const char* saved;
  } rows[] = {
      {"d9:marketingd11:_downloadedi3e16:_last_message_idi7eee",
       "d9:marketingd19:_download_attemptedi0e11:_downloadedi3e16:_last_message_idi7eee"},
      {"d9:marketingd19:_download_attemptedi-4e11:_downloaded3:abc5:otheri1eee",
       "d9:marketingd19:_download_attemptedi0e11:_downloadedi0e16:_last_message_idi0eee"},
      {"de", "d9:marketingd19:_download_attemptedi0e11:_downloadedi0e16:_last_message_idi0eee"},
      {nullptr, "d9:marketingd19:_download_attemptedi0e11:_downloadedi0e16:_last_message_idi0eee"},
      {"li1ee", "d9:marketingd19:_download_attemptedi0e11:_downloadedi0e16:_last_message_idi0eee"},
      {"d9:marketingi5ee", "d9:marketingd19:_download_attemptedi0e11:_downloadedi0e16:_last_message_idi0eee"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored ? r.stored : "none");
    Fixture f;
    BencEntity stored;
    if (r.stored) {
      ASSERT_TRUE(stored.parse(r.stored, r.stored + strlen(r.stored)));
    }
    f.keeper->LoadState(r.stored ? &stored : nullptr);
    BencEntity saved;
    f.keeper->SaveState(saved);
    size_t n = 0;
    char* bytes = saved.serialize(&n);
    EXPECT_EQ(std::string(bytes, n), r.saved);
    free(bytes);
  }
}

// One tip made on two devices under different ids ends, once their records
// met, as one notification on both: the smaller id, used when either was.
TEST(EventNotificationsController, OneTipOnTwoDevices) {
  const qstring key = SyncSecret::GenerateMaster();
  md_test::Device a(1, key), b(2, key);
  a.Start();
  b.Start();
  CoreLock lock;
  MdNotificationSource records{
      [](const BencEntity& dict) -> std::shared_ptr<MdNotification> { return CreateEventNotificationFromRecord(dict); },
      nullptr};
  a.master->SetNotificationSource(records);
  b.master->SetNotificationSource(records);
  auto tip = [](const char* id, bool used) {
    BencEntity rec;
    rec.init_dict();
    rec.set_string("md_id", id);
    rec.set_string("md_type", "trigger");
    rec.set_int64("md_date", NotificationsNow());
    rec.set_int64("md_ttl", NotificationsNow() + MdEventNotification::kLifetime);
    rec.set_int("md_used", used ? 1 : 0);
    rec.set_int("triggerId", static_cast<int>(tips::kSelectiveSync));
    auto n = CreateEventNotificationFromRecord(rec);
    n->MarkDirty();
    return n;
  };
  ASSERT_TRUE(a.master->AddNotification(tip("2000", false)));
  ASSERT_TRUE(b.master->AddNotification(tip("1000", true)));
  ASSERT_TRUE(a.master->SaveNotifications());
  ASSERT_TRUE(b.master->SaveNotifications());
  md_test::Carry(b, a, "notifications");
  ASSERT_TRUE(a.master->LoadNotifications());
  md_test::Carry(a, b, "notifications");
  std::filesystem::remove(b.Path("notifications/2000.dat"));
  ASSERT_TRUE(b.master->LoadNotifications());
  for (md_test::Device* d : {&a, &b}) {
    SCOPED_TRACE(d->name);
    ASSERT_EQ(d->master->GetNotifications().size(), 1u);
    auto n = std::dynamic_pointer_cast<TriggerEventNotification>(d->master->GetNotifications()[0]);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->GetId(), "1000");
    EXPECT_TRUE(n->IsUsed());
    EXPECT_EQ(n->GetTriggerId(), tips::kSelectiveSync);
    EXPECT_FALSE(std::filesystem::exists(d->Path("notifications/2000.dat")));
  }
}

}  // namespace
