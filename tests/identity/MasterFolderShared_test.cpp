// The master folder's shared areas between two devices: the interface's
// key-value stores and the notifications every device sees alike (with a
// small notification kind of the test's own); names from elsewhere that
// would leave their directory, and writes that fail.
#include <gtest/gtest.h>

#include "foundation/bencoding.h"
#include "tests/common/file_io.h"
#include "tests/identity/master_folder_support.h"

namespace {

using md_test::Carry;
using md_test::Device;

// A tip about one subject; expired or not ready to be written on request.
class Note : public MdNotification {
 public:
  Note(qstring id, qstring subject, bool used = false)
      : id_(std::move(id)), subject_(std::move(subject)), used_(used) {}
  int Load(const BencEntity&) override { return 0; }
  int Save(BencEntity& dict) const override {
    if (not_ready) return kNotReady;
    dict.erase("md_id");
    dict.set_string("md_id", id_.c_str());
    dict.erase("subject");
    dict.set_string("subject", subject_.c_str());
    dict.erase("md_used");
    dict.set_int("md_used", used_ ? 1 : 0);
    dict.erase("expired");
    dict.set_int("expired", expired ? 1 : 0);
    return 0;
  }
  qstring GetId() const override { return id_; }
  bool IsUsed() const override { return used_; }
  void MarkUsed() override {
    used_ = true;
    MarkDirty();
  }
  bool IsExpired() const override { return expired; }
  bool IsSameAs(const MdNotification& other) const override {
    auto* o = dynamic_cast<const Note*>(&other);
    return o && o->subject_ == subject_;
  }
  static std::shared_ptr<MdNotification> Build(const BencEntity& dict) {
    BencEntity& d = const_cast<BencEntity&>(dict);
    if (!d.find("md_id") || !d.find("subject")) return nullptr;
    auto n = std::make_shared<Note>(d.get_string("md_id"), d.get_string("subject"), d.get_int("md_used") != 0);
    n->expired = d.get_int("expired") != 0;
    return n;
  }

  bool expired = false;
  bool not_ready = false;

 private:
  qstring id_, subject_;
  bool used_;
};

void UseNotes(Device& d) { d.master->SetNotificationSource({Note::Build, nullptr}); }

TEST(MasterFolderShared, StoresAreSharedAndChangedByJson) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.Start();
  b.Start();
  CoreLock lock;
  MdSharedStorage& store = a.master->GetLocalStorage();
  EXPECT_FALSE(store.ApplyJsonChangeFailed(R"({"theme":"dark","lang":"en"})"));
  ASSERT_TRUE(a.master->SaveLocalStorage());
  Carry(a, b, "localstorage");
  int told = b.events.storage_changed;
  ASSERT_TRUE(b.master->LoadLocalStorage());
  EXPECT_EQ(b.events.storage_changed, told + 1);
  EXPECT_EQ(b.master->GetLocalStorage().ExportJson(), a.master->GetLocalStorage().ExportJson());
  EXPECT_EQ(b.master->GetLocalStorage().Entries().at("theme").data, "dark");

  // The same value again changes nothing; an empty one always does.
  store.GetEntry("theme").ClearDirty();
  store.GetEntry("theme").SetData("dark");
  EXPECT_FALSE(store.GetEntry("theme").IsDirty());
  store.GetEntry("theme").SetData("");
  EXPECT_TRUE(store.GetEntry("theme").IsDirty());

  // Erasing: a key that is not there, nothing; one that is stays exported
  // until the save deletes its file; the other device drops it on load.
  EXPECT_FALSE(store.ApplyJsonChangeFailed(R"({"lang":null,"nothing":null})"));
  EXPECT_EQ(store.Entries().count("nothing"), 0u);
  EXPECT_NE(store.ExportJson().find("lang"), qstring::npos);
  ASSERT_TRUE(a.master->SaveLocalStorage());
  EXPECT_EQ(store.ExportJson().find("lang"), qstring::npos);
  EXPECT_FALSE(file_exists(a.Path("localstorage/lang")));
  std::filesystem::remove(b.Path("localstorage/lang"));
  ASSERT_TRUE(b.master->LoadLocalStorage());
  EXPECT_EQ(b.master->GetLocalStorage().Entries().count("lang"), 0u);

  // A change not written yet survives a reload of the area, for a new key
  // and for one whose file holds the older value; the save then writes it.
  EXPECT_FALSE(store.ApplyJsonChangeFailed(R"({"fresh":"1","theme":"light"})"));
  ASSERT_TRUE(a.master->LoadLocalStorage());
  EXPECT_EQ(store.Entries().count("fresh"), 1u);
  EXPECT_EQ(store.Entries().at("theme").data, "light");
  ASSERT_TRUE(a.master->SaveLocalStorage());
  Carry(a, b, "localstorage");
  ASSERT_TRUE(b.master->LoadLocalStorage());
  EXPECT_EQ(b.master->GetLocalStorage().Entries().at("theme").data, "light");

  // A member of another kind stops the change: what came before it (in key
  // order) stays applied, what follows does not, and it reports failure.
  EXPECT_TRUE(store.ApplyJsonChangeFailed(R"({"a":"1","b":2,"c":"3"})"));
  EXPECT_EQ(store.Entries().count("a"), 1u);
  EXPECT_EQ(store.Entries().count("c"), 0u);
  EXPECT_TRUE(store.ApplyJsonChangeFailed("{not json"));
  EXPECT_TRUE(store.ApplyJsonChangeFailed(R"(["a"])"));

  // The commands store tells nobody.
  told = b.events.storage_changed;
  EXPECT_FALSE(a.master->GetCommands().ApplyJsonChangeFailed(R"({"run":"x"})"));
  ASSERT_TRUE(a.master->SaveCommands());
  Carry(a, b, "commands");
  ASSERT_TRUE(b.master->LoadCommands());
  EXPECT_EQ(b.master->GetCommands().Entries().at("run").data, "x");
  EXPECT_EQ(b.events.storage_changed, told);
}

TEST(MasterFolderShared, NotificationsMergeAcrossDevices) {
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  a.Start();
  b.Start();
  CoreLock lock;
  UseNotes(a);
  UseNotes(b);
  // The same tip made on both devices under different ids, read on B only.
  auto on_a = std::make_shared<Note>("tip-b", "welcome");
  auto on_b = std::make_shared<Note>("tip-a", "welcome", true);
  ASSERT_TRUE(a.master->AddNotification(on_a));
  EXPECT_FALSE(a.master->AddNotification(std::make_shared<Note>("tip-c", "welcome")));
  ASSERT_TRUE(b.master->AddNotification(on_b));
  ASSERT_TRUE(a.master->SaveNotifications());
  ASSERT_TRUE(b.master->SaveNotifications());
  write_file(a.Path("notifications/readme.txt"), "not a notification");

  Carry(b, a, "notifications");
  ASSERT_TRUE(a.master->LoadNotifications());
  Carry(a, b, "notifications");
  std::filesystem::remove(b.Path("notifications/tip-b.dat"));
  ASSERT_TRUE(b.master->LoadNotifications());
  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d->name);
    ASSERT_EQ(d->master->GetNotifications().size(), 1u);
    EXPECT_EQ(d->master->GetNotifications()[0]->GetId(), "tip-a");
    EXPECT_TRUE(d->master->GetNotifications()[0]->IsUsed());
    EXPECT_TRUE(file_exists(d->Path("notifications/tip-a.dat")));
    EXPECT_FALSE(file_exists(d->Path("notifications/tip-b.dat")));
  }
  EXPECT_TRUE(file_exists(a.Path("notifications/readme.txt")));

  // Not ready to be written: nothing written, the area's save stays asked.
  auto later = std::make_shared<Note>("later", "news");
  later->not_ready = true;
  ASSERT_TRUE(a.master->AddNotification(later));
  EXPECT_TRUE(a.master->SaveNotifications());
  EXPECT_FALSE(file_exists(a.Path("notifications/later.dat")));
  EXPECT_TRUE(a.master->Area(kMdAreaNotifications).save);
  // Expired: its file goes.
  later->not_ready = false;
  ASSERT_TRUE(a.master->SaveNotifications());
  ASSERT_TRUE(file_exists(a.Path("notifications/later.dat")));
  later->expired = true;
  ASSERT_TRUE(a.master->SaveNotifications());
  EXPECT_FALSE(file_exists(a.Path("notifications/later.dat")));
}

// Names that arrive from elsewhere never leave their directory, and a write
// that fails is reported.
TEST(MasterFolderShared, HostileNamesAndFailedWrites) {
  for (const char* name : {"../x", ".x", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    const qstring key = SyncSecret::GenerateMaster();
    Device a(1, key);
    a.Start();
    CoreLock lock;
    UseNotes(a);
    // A storage key from the interface.
    BencEntity change;
    change.init_dict();
    change.set_string(name, "v");
    qstring json = change.to_json_string();
    EXPECT_TRUE(a.master->GetLocalStorage().ApplyJsonChangeFailed(json.c_str()));
    EXPECT_TRUE(a.master->GetLocalStorage().Entries().empty());
    // A notification id, made here or arriving in a file.
    ASSERT_TRUE(a.master->AddNotification(std::make_shared<Note>(name, "s")));
    EXPECT_FALSE(a.master->SaveNotifications());
    BencEntity file;
    file.init_dict();
    file.set_string("md_id", name);
    file.set_string("subject", "t");
    md_test::WriteRecord(a.Path("notifications/arrived.dat"), file);
    ASSERT_TRUE(a.master->LoadNotifications());
    EXPECT_EQ(a.master->GetNotifications().size(), 1u);  // only the one made here
    EXPECT_FALSE(std::filesystem::exists(a.dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(a.dir / "x.dat"));
    EXPECT_FALSE(std::filesystem::exists(a.Path("x.dat")));
  }

  // A storage write that fails: reported, the key stays dirty, the area's
  // save stays asked, and the next save writes it.
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key);
  a.Start();
  CoreLock lock;
  EXPECT_FALSE(a.master->GetLocalStorage().ApplyJsonChangeFailed(R"({"k":"v"})"));
  std::filesystem::remove_all(a.Path(".sync"));
  write_file(a.Path(".sync"), "in the way");
  EXPECT_FALSE(a.master->SaveLocalStorage());
  EXPECT_TRUE(a.master->GetLocalStorage().Entries().at("k").IsDirty());
  EXPECT_TRUE(a.master->Area(kMdAreaLocalStorage).save);
  std::filesystem::remove(a.Path(".sync"));
  EXPECT_TRUE(a.master->SaveLocalStorage());
  EXPECT_TRUE(file_exists(a.Path("localstorage/k")));
}

}  // namespace
