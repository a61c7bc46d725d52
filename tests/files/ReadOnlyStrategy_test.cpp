// The read-only strategy on a real folder with an "E" key, its files received
// as the read-write side sends them: new local files are never added; an
// edit or removal without overwrite is kept and counted (the count always
// equals the entries carrying the flag); overwrite puts every kept change
// back; renames are undone in overwrite mode; an "F" key always overwrites;
// and a controller whose key comes to sign puts its changes back before it
// runs read-write.
#include "files/ReadOnlyStrategy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/SyncTorrentCreator.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"
#include "tests/files/published_folder.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"

using controller_test::eventually;
using controller_test::Harness;

namespace {

// A key that cannot sign until it is given the right to (a folder whose
// access grows); everything else comes from the key it stands for now.
class GrowingKey : public FolderKey {
 public:
  GrowingKey(std::shared_ptr<FolderKey> ro, std::shared_ptr<FolderKey> rw) : ro_(std::move(ro)), rw_(std::move(rw)) {}
  void Grow() { grown_ = true; }
  bool IsValid() const override { return Now().IsValid(); }
  int GetKind() const override { return Now().GetKind(); }
  Vector<uint8_t> GetShareId() const override { return Now().GetShareId(); }
  bool CanWrite() const override { return Now().CanWrite(); }
  bool VerifyEntry(const SignableEntry& e) const override { return Now().VerifyEntry(e); }
  bool SignEntry(SignableEntry& e, bool update) const override { return Now().SignEntry(e, update); }
  bool CanEncrypt() const override { return Now().CanEncrypt(); }
  bool IsV3() const override { return Now().IsV3(); }
  std::shared_ptr<SyncSecret> GetSecret() const override { return Now().GetSecret(); }
  bool Save(BencEntity& dict) const override { return Now().Save(dict); }
  bool IsInvitation() const override { return false; }
  Vector<uint8_t> GetReadOnlyId() const override { return Now().GetReadOnlyId(); }

 private:
  const FolderKey& Now() const { return grown_ ? *rw_ : *ro_; }
  std::shared_ptr<FolderKey> ro_, rw_;
  bool grown_ = false;
};

class ReadOnlyFolder : public PublishedFolder {
 protected:
  void SetUp() override {
    if (!started_by_test_) Start(family.ro);
  }

  bool Invalidated(const std::string& rel) {
    CoreLock lock;
    SyncFileEntry* e = Entry(rel);
    return e && e->HasFlag(SyncFileEntry::kInvalidated);
  }
  // The selected entries that carry the flag.
  int Recount() {
    CoreLock lock;
    int n = 0;
    for (auto it = c->GetTree()->Begin(); it != c->GetTree()->End(); it.Next()) {
      SyncFileEntry* e = it.Get()->entry;
      if (e && e->HasFlag(SyncFileEntry::kInvalidated) && e->IsSelectedForDownload()) n++;
    }
    return n;
  }
  // The count the folder heard last (0 before any).
  int Reported() {
    int last = 0;
    for (const std::string& call : h.folder.Calls())
      if (call.rfind("invalidated ", 0) == 0) last = std::stoi(call.substr(12));
    return last;
  }
  int Count() {
    CoreLock lock;
    return c->GetInvalidatedCount();
  }
  ReadOnlyStrategy* Strategy() { return static_cast<ReadOnlyStrategy*>(c->GetStrategy().get()); }

  bool started_by_test_ = false;
};

}  // namespace

TEST_F(ReadOnlyFolder, ANewLocalFileIsNeverHashedNorAdded) {
  Publish({{"kept", "folder's"}});
  Watch({"mine"});
  LogCapture log;
  write_file(h.Path("mine"), "the user's own file");
  Settle();
  CoreLock lock;
  EXPECT_EQ(Entry("mine"), nullptr);
  EXPECT_EQ(log.Count("\"NewEntryJob\""), 0) << log.Text();
  EXPECT_EQ(h.folder.CountOf("added mine"), 0);
  EXPECT_FALSE(c->GetStrategy()->IsLocalUpdateNeeded(SyncFileInfo(h.Path("mine").c_str()), nullptr));
}

TEST_F(ReadOnlyFolder, AnEditWithoutOverwriteStaysFlaggedAndCounted) {
  Publish({{"a.txt", "the folder's version"}});
  h.folder.Clear();
  write_file(h.Path("a.txt"), "the user's edit, longer than the folder's");
  Settle();
  EXPECT_EQ(read_file(h.Path("a.txt")), "the user's edit, longer than the folder's");
  EXPECT_TRUE(Invalidated("a.txt"));
  EXPECT_EQ(h.folder.Calls(), std::vector<std::string>{"invalidated 1"});
  EXPECT_EQ(Count(), 1);
}

// Edits, removals and rescans of the same files, in several orders: the count
// always equals the entries carrying the flag, and the folder heard it.
TEST_F(ReadOnlyFolder, TheCountFollowsTheFlagsWhateverTheOrderOfEvents) {
  Publish({{"x", "x0"}, {"d/y", "y0"}, {"d/z", "z0"}});
  const std::vector<std::vector<std::string>> orders = {
      {"edit d/y", "remove d", "rescan"},
      {"remove d/y", "edit x", "edit x", "remove d", "rescan"},
  };
  for (const auto& order : orders) {
    std::string steps;
    for (const std::string& step : order) {
      steps += step + "; ";
      std::string what = step.substr(0, step.find(' ')), rel = step.substr(step.find(' ') + 1);
      if (what == "edit") {
        mkdir(h.Path("d").c_str(), 0755);
        write_file(h.Path(rel), "an edit of " + rel + " " + steps);
      } else if (what == "remove") {
        std::string cmd = "rm -rf '" + h.Path(rel) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
      } else {
        c->StartPeriodicScan();
      }
      Settle();
      EXPECT_EQ(Count(), Recount()) << steps;
      EXPECT_EQ(Reported(), Recount()) << steps;
    }
    // Back to the folder's versions for the next order.
    c->ChangeOverwriteMode(true);
    c->ChangeOverwriteMode(false);
    Settle();
    EXPECT_EQ(Count(), 0) << steps;
    EXPECT_EQ(Recount(), 0) << steps;
  }
}

TEST_F(ReadOnlyFolder, OverwriteOnPutsBothEditedFilesBackAndOffOnlySaysSo) {
  Publish({{"a", "folder a"}, {"b", "folder b"}});
  write_file(h.Path("a"), "edited a, longer");
  write_file(h.Path("b"), "edited b, longer");
  Settle();
  ASSERT_EQ(Count(), 2);
  LogCapture log;
  h.folder.Clear();
  c->ChangeOverwriteMode(true);
  h.Idle(c);
  EXPECT_EQ(log.Count("change overwrite mode to 1"), 1);
  EXPECT_EQ(log.Count("recreating entries (2) in overwrite mode for sync folder \"" + h.root + "\""), 1);
  for (const char* rel : {"a", "b"}) {
    EXPECT_EQ(log.Count("remote entry job complete for entry \"" + h.Path(rel) + "\""), 1) << rel;
    CoreLock lock;
    SyncFileEntry* e = Entry(rel);
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::kInvalidated)) << rel;
    EXPECT_TRUE(e->IsWantedForDownload()) << rel;
    EXPECT_EQ(e->GetHaveCount(), 0u) << rel;
    // The download replaces the edit, which goes to the archive then; until
    // that the user's bytes are where they were.
    EXPECT_EQ(read_file(h.Path(rel)), std::string("edited ") + rel + ", longer");
  }
  EXPECT_EQ(h.folder.CountOf("invalidated 0"), 1);
  EXPECT_EQ(Count(), 0);

  log.Clear();
  h.folder.Clear();
  c->ChangeOverwriteMode(false);
  h.Idle(c);
  EXPECT_EQ(log.Count("change overwrite mode to 0"), 1);
  EXPECT_EQ(log.Count("recreating entries"), 0);
  EXPECT_EQ(log.Count("will recreate entry"), 0);
  EXPECT_TRUE(h.folder.Calls().empty());
}

TEST_F(ReadOnlyFolder, ARenameIsUndoneInOverwriteModeAndKeptAsideWithout) {
  Publish({{"a", "folder a"}, {"b", "folder b"}});
  Watch({"a2", "b2"});
  // Without overwrite: the old entry is invalidated, the new name unknown.
  ASSERT_EQ(rename(h.Path("a").c_str(), h.Path("a2").c_str()), 0);
  Settle();
  EXPECT_TRUE(Invalidated("a"));
  EXPECT_EQ(read_file(h.Path("a2")), "folder a");
  {
    CoreLock lock;
    EXPECT_EQ(Entry("a2"), nullptr);
  }
  EXPECT_EQ(Count(), 1);

  c->ChangeOverwriteMode(true);
  h.Idle(c);
  LogCapture log;
  ASSERT_EQ(rename(h.Path("b").c_str(), h.Path("b2").c_str()), 0);
  Settle();
  EXPECT_EQ(log.Count("in overwrite mode. Renaming back"), 1) << log.Text();
  EXPECT_EQ(read_file(h.Path("b")), "folder b");
  EXPECT_EQ(read_file(h.Path("b2"), "gone"), "gone");
  EXPECT_FALSE(Invalidated("b"));
}

TEST_F(ReadOnlyFolder, ARenameBackThatFailsLooksAtBothPathsAgain) {
  Publish({{"a", "folder a"}});
  c->ChangeOverwriteMode(true);
  h.Idle(c);
  // The old name was taken meanwhile by a folder with a file in it.
  ASSERT_EQ(rename(h.Path("a").c_str(), h.Path("a2").c_str()), 0);
  mkdir(h.Path("a").c_str(), 0755);
  write_file(h.Path("a/inside"), "taken");
  LogCapture log;
  {
    CoreLock lock;
    Strategy()->OnLocalRename(h.Path("a").c_str(), h.Path("a2").c_str(), Entry("a"), nullptr);
  }
  EXPECT_EQ(log.Count("rename \"" + h.Path("a2") + "\" to \"" + h.Path("a") + "\" failed, will post fs events"), 1);
  EXPECT_TRUE(eventually(h, [&] {
    return log.Count("fs event for entry \"" + h.Path("a") + "\"") >= 1 &&
           log.Count("fs event for entry \"" + h.Path("a2") + "\"") >= 1;
  })) << log.Text();
}

TEST_F(ReadOnlyFolder, GetInvalidatedEntriesCountsTheNodesItExamines) {
  Publish({{"n0", "0"}, {"n1", "1"}, {"n2", "2"}, {"n3", "3"}, {"n4", "4"}});
  CoreLock lock;
  std::vector<SyncFileEntry*> order;
  for (auto it = c->GetTree()->Begin(); it != c->GetTree()->End(); it.Next())
    if (it.Get()->entry) order.push_back(it.Get()->entry);
  ASSERT_EQ(order.size(), 5u);
  order[3]->SetFlag(SyncFileEntry::kInvalidated, true);
  order[4]->SetFlag(SyncFileEntry::kInvalidated, true);
  FilesControllerStrategy* s = c->GetStrategy().get();
  EXPECT_TRUE(s->GetInvalidatedEntries({}, 3).empty());
  EXPECT_EQ(s->GetInvalidatedEntries({}, 100), (std::vector<SyncFileEntry*>{order[3], order[4]}));
  EXPECT_EQ(s->GetInvalidatedEntries({order[0]}, 0), std::vector<SyncFileEntry*>{order[0]});
}

class EncryptedFolder : public ReadOnlyFolder {
 protected:
  void SetUp() override {
    started_by_test_ = true;
    Start(family.enc);
  }
};

TEST_F(EncryptedFolder, OverwriteIsOnFromTheStartAndStaysOn) {
  LogCapture log;
  {
    CoreLock lock;
    EXPECT_TRUE(c->GetOverwrite());
    EXPECT_FALSE(c->GetStrategy()->CanChangeOverwriteMode());
  }
  c->ChangeOverwriteMode(false);
  h.Idle(c);
  {
    CoreLock lock;
    EXPECT_TRUE(c->GetOverwrite());
    c->GetStrategy()->SetOverwriteMode(true);
    c->GetStrategy()->SetOverwriteMode(false);
  }
  EXPECT_EQ(log.Count("change overwrite mode"), 0);
  EXPECT_EQ(h.SavedSettings(c).get_int("overwrite", 0), 1);
}

class GrowingFolder : public ReadOnlyFolder {
 protected:
  void SetUp() override {
    started_by_test_ = true;
    key = std::make_shared<GrowingKey>(family.ro, family.rw);
    Start(key);
  }
  std::shared_ptr<GrowingKey> key;
};

TEST_F(GrowingFolder, AKeyThatComesToSignPutsChangesBackThenRunsReadWrite) {
  Publish({{"a", "folder a"}, {"b", "folder b"}});
  write_file(h.Path("a"), "edited a, longer");
  Settle();
  ASSERT_EQ(Count(), 1);
  LogCapture log;
  h.folder.Clear();
  key->Grow();
  {
    CoreLock lock;
    c->ChangeStrategy();
    EXPECT_EQ(c->GetStrategy()->GetAccessMode(), 0);
    // Raised only while the old strategy put the changes back.
    EXPECT_FALSE(c->GetOverwrite());
  }
  EXPECT_EQ(log.Count("recreating entries (1) in overwrite mode"), 1);
  h.Idle(c);
  {
    CoreLock lock;
    EXPECT_FALSE(Entry("a")->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_TRUE(Entry("a")->IsWantedForDownload());
  }
  EXPECT_EQ(h.folder.CountOf("invalidated 0"), 1);
  // Read-write from now on: a new file is the folder's.
  write_file(h.Path("new"), "a new file");
  h.Flush();
  EXPECT_TRUE(h.folder.WaitFor({"added new"}));
}
