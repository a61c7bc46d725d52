// The notifications area of the master folder as other devices fill it: the
// input is pairs of (file name, file bytes) placed in "notifications", read
// by the area's loader with a small notification kind of its own (id,
// subject, used flag, expiry), then saved and loaded again. Nothing is
// written or deleted outside the area, a listed notification's id is always
// a file name, and at most one notification per subject is listed.
// fuzz-max-len: 8192
// fuzz-runs: 4000
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The notification kind given to the master folder through Build: Build fills every field straight
// from the record, so Load has nothing to do and returns 0.
class Note : public MdNotification {
 public:
  int Load(const BencEntity&) override { return 0; }
  // Writes the id, the subject and the used flag, but no "expired" key.
  int Save(BencEntity& dict) const override {
    dict.erase("md_id");
    dict.set_string("md_id", id.data(), static_cast<int64_t>(id.size()));
    dict.erase("subject");
    dict.set_string("subject", subject.data(), static_cast<int64_t>(subject.size()));
    dict.erase("md_used");
    dict.set_int("md_used", used ? 1 : 0);
    return 0;
  }
  qstring GetId() const override { return id; }
  bool IsUsed() const override { return used; }
  void MarkUsed() override {
    used = true;
    MarkDirty();
  }
  bool IsExpired() const override { return expired; }
  // Only subjects are compared, and other is cast to Note without a check, so two files with
  // different names but equal subjects count as the same notification.
  bool IsSameAs(const MdNotification& other) const override {
    return static_cast<const Note&>(other).subject == subject;
  }

  qstring id, subject;
  bool used = false, expired = false;
};

// Returns null unless both "md_id" and "subject" are strings; any nonzero "md_used" or "expired"
// value, such as 2, reads as true.
std::shared_ptr<MdNotification> Build(const BencEntity& dict) {
  auto& d = const_cast<BencEntity&>(dict);
  const BencEntity* id = d.find("md_id");
  const BencEntity* subject = d.find("subject");
  if (!id || !id->is_string() || !subject || !subject->is_string()) return nullptr;
  auto n = std::make_shared<Note>();
  size_t len = 0;
  const char* bytes = id->get_bytes(&len);
  n->id.assign(bytes, len);
  bytes = subject->get_bytes(&len);
  n->subject.assign(bytes, len);
  n->used = d.get_int("md_used") != 0;
  n->expired = d.get_int("expired") != 0;
  return n;
}

// A host with no folders and a default peer id that refuses to create, add or remove folders,
// reporting error 1 where it creates.
class Host : public MasterFolderHost {
 public:
  bool IsManagerReady() const override { return true; }
  PeerID GetMyPeerId() const override { return PeerID(); }
  qstring GetDeviceName() const override { return "fuzz"; }
  void SetDeviceName(const char*) override {}
  std::shared_ptr<UserIdentity> GetIdentity() const override { return identity; }
  int32_t SetIdentity(std::shared_ptr<UserIdentity>) override { return 0; }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders; }
  ListenerRegistry<SyncCoreListener>& GlobalListeners() override { return listeners; }
  int64_t GetUsedBySync() override { return 0; }
  qstring GetFoldersStoragePath() const override { return "/nonexistent"; }
  int32_t GetDefaultSyncLevel() const override { return -1; }
  void SendStatEvent(const char*, const char*) override {}
  // Messages posted to the sync thread are deleted without being run, so nothing queued by the
  // folder ever takes effect.
  void PostToSyncThread(SyncThreadMessage* message) override { delete message; }
  SyncFolder* CreateFolder(const char*, const std::shared_ptr<FolderKey>&, uint32_t, uint64_t,
                           int32_t* error) override {
    *error = 1;
    return nullptr;
  }
  bool RemoveFolderById(uint64_t, bool) override { return false; }
  SyncMasterFolder* AddMasterFolder(const char*, int32_t* error) override {
    *error = 1;
    return nullptr;
  }
  bool RemoveMasterFolder(SyncMasterFolder*) override { return false; }

  std::shared_ptr<UserIdentity> identity = std::make_shared<UserIdentity>("fuzz");
  std::vector<SyncFolder*> folders;
  ListenerRegistry<SyncCoreListener> listeners;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The host and the master key are made once and shared by every run, so each folder below, in
  // every run, is opened with the same key.
  static Host host;
  static const qstring key = SyncSecret::GenerateMaster();
  const std::string root = fuzz::scratch_directory("md_notifications");
  // Both the area and the writer's ".sync" directory are cleared first, so files from an earlier
  // input cannot be listed or counted again.
  fuzz::remove_tree(root + "/notifications");
  fuzz::remove_tree(root + "/.sync");
  mkdir((root + "/notifications").c_str(), 0700);
  fuzz::Input in(data, size);
  // The input's (file name, file bytes) pairs become the area's files before any folder reads
  // them.
  fuzz::write_files_from(in, root + "/notifications");
  CoreLock lock;
  SyncMasterFolder master(&host, root.c_str(), CreateUnmanagedFolderKey(key.c_str()));
  master.SetNotificationSource({Build, nullptr});
  CHECK(master.LoadNotifications());
  std::set<qstring> subjects;
  for (const auto& n : master.GetNotifications()) {
    CHECK(IsRecordFileName(n->GetId()));
    // insert returns false for a subject already seen, so a second listed notification with the
    // same subject fails the check.
    CHECK(subjects.insert(static_cast<const Note&>(*n).subject).second);
  }
  master.SaveNotifications();
  // Counted after the save, so the reload below is compared with what this folder held when it
  // wrote.
  size_t listed = master.GetNotifications().size();
  // A second folder over the same root and key reads only what the first one saved.
  SyncMasterFolder again(&host, root.c_str(), CreateUnmanagedFolderKey(key.c_str()));
  again.SetNotificationSource({Build, nullptr});
  CHECK(again.LoadNotifications());
  // Reloading may drop notifications but never list more than were saved.
  CHECK(again.GetNotifications().size() <= listed);
  std::vector<qstring> names;
  list_directory(names, root.c_str(), true);
  // Any name in the root besides these two means something was written outside the area.
  for (const qstring& name : names) CHECK(name == "notifications" || name == ".sync");
  return 0;
}
