// The files controller's transfer objects on a real folder: a transfer made
// from the stored metadata or without it, broken metadata fetched again for
// a file not complete here and a rescan for a complete one, and the answer
// to a peer that asks for a version by info hash, refused while that
// version's transfer is finishing, deleted or failed, or while an older
// version of the same file still has its transfer loaded; and where a
// download's target is made ready, or why it cannot be.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/EntryTorrentCopy.h"
#include "files/SyncDb.h"
#include "files/SyncFilesController.h"
#include "net/network.h"
#include "tests/common/file_io.h"
#include "tests/common/fs_support.h"
#include "tests/files/controller_support.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

using controller_test::Harness;

namespace {

// A folder with a file indexed here ("local.bin", complete, its metadata
// stored by the hashing) and a peer's newer version of another ("remote.bin",
// wanted, nothing of it here).
class Transfers {
 public:
  Transfers() {
    h.Start();
    c = h.MakeNew().get();
    write_file(h.Path("local.bin"), std::string(70000, 'l'));
    write_file(h.Path("remote.bin"), std::string(1000, 'o'));
    h.Flush();
    EXPECT_TRUE(h.folder.WaitFor({"added local.bin", "added remote.bin"}));
    h.Idle(c);
    entry_test::PlainEntry p;
    p.path = {"remote.bin"};
    p.time = 1900000000;
    p.mtime = 1650000000;
    p.size = 50000;
    p.pieces = 1;
    h.FromPeer(c, {p});
  }
  ~Transfers() { Unload(); }
  // Removes every transfer and waits until they are gone: their storage
  // closes on the disk thread, whose completions the network loop would run.
  void Unload() {
    TorrentSession* session = TorrentSession::Instance();
    session->RemoveAllTorrentFiles();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        NetworkLock lock;
        DiskIO::RunCompletedJobs(0);
        if (session->torrents().empty()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a transfer was never deleted";
      std::this_thread::yield();
    }
    h.Idle(c);
  }
  SyncFileEntry* Entry(const char* path) const { return c->GetEntryByPath(path); }
  Vector<uint8_t> Meta(SyncFileEntry* e) const { return c->GetDatabase()->LoadMeta(e->GetFileHash()); }
  static bool HasMetadata(TorrentFile* t) {
    NetworkLock lock;
    return t->HasFlag(TorrentFile::kHasMetadata);
  }

  Harness h;
  SyncFilesController* c = nullptr;
};

TEST(ControllerTransfers, MadeFromStoredMetadataOrWithoutIt) {
  entry_test::ThisDevice device;
  Transfers t;
  Vector<uint8_t> broken;
  broken.append(reinterpret_cast<const uint8_t*>("d4:infoi1ee"), 11);
  struct Row {
    const char* name;
    const char* path;
    bool break_meta;
    // Expected: a transfer, with metadata; the file looked at again.
    bool made, with_meta, rescanned;
  };
  const std::vector<Row> rows = {
      {"complete, stored metadata", "local.bin", false, true, true, false},
      {"not here, no metadata", "remote.bin", false, true, false, false},
      {"not here, broken metadata: fetched again", "remote.bin", true, true, false, false},
      {"complete, broken metadata: rescanned", "local.bin", true, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    t.Unload();
    CoreLock lock;
    SyncFileEntry* e = t.Entry(r.path);
    ASSERT_NE(e, nullptr);
    if (r.break_meta) {
      ASSERT_TRUE(t.c->StoreTorrentMeta(e, broken));
    }
    e->SetFlag(SyncFileEntry::kChangedOnDisk, false);
    TorrentFile* made = t.c->GetTorrent(e);
    EXPECT_EQ(made != nullptr, r.made);
    if (made) {
      EXPECT_EQ(Transfers::HasMetadata(made), r.with_meta);
      NetworkLock nl;
      EXPECT_TRUE(TorrentSession::Instance()->Contains(made));
    }
    // Broken metadata never stays to be loaded again: deleted for a
    // download, and for a complete file stored anew by its next hashing.
    const Vector<uint8_t> after = t.Meta(e);
    EXPECT_FALSE(after.size() == broken.size() && memcmp(after.begin(), broken.begin(), 11) == 0);
    EXPECT_EQ(!after.empty(), r.with_meta);
    EXPECT_EQ(e->HasFlag(SyncFileEntry::kChangedOnDisk), r.rescanned);
  }
}

TEST(ControllerTransfers, APeerAsksForAVersionByInfoHash) {
  entry_test::ThisDevice device;
  Transfers t;
  uint8_t hash[20];
  TorrentFile* loaded = nullptr;
  {
    CoreLock lock;
    memcpy(hash, t.Entry("remote.bin")->GetInfoHash(), sizeof hash);
    loaded = t.c->OnLoadTorrentRequest(hash);
    ASSERT_NE(loaded, nullptr);
    // Asked again: the loaded one.
    EXPECT_EQ(t.c->OnLoadTorrentRequest(hash), loaded);
    uint8_t unknown[20] = {1, 2, 3};
    EXPECT_EQ(t.c->OnLoadTorrentRequest(unknown), nullptr);
  }
  auto ask = [&] {
    CoreLock lock;
    return t.c->OnLoadTorrentRequest(hash);
  };
  auto change = [&](const std::function<void(TorrentFile*)>& step) {
    NetworkLock lock;
    step(loaded);
  };
  // A finishing transfer is refused until it is back to fetching.
  change([](TorrentFile* f) { f->SetState(TorrentFile::kPostDownloadWork); });
  EXPECT_EQ(ask(), nullptr);
  change([](TorrentFile* f) { f->SetState(TorrentFile::kRecMetadata); });
  EXPECT_EQ(ask(), loaded);
  // A deleted one still listed (its storage closing) is refused; once it is
  // gone a new one is made.
  change([](TorrentFile* f) { f->Remove(); });
  {
    NetworkLock lock;
    ASSERT_TRUE(TorrentSession::Instance()->Contains(loaded));
  }
  EXPECT_EQ(ask(), nullptr);
  t.Unload();
  loaded = ask();
  ASSERT_NE(loaded, nullptr);
  // A failed one for good.
  change([](TorrentFile* f) { f->SetError(5, "test"); });
  EXPECT_EQ(ask(), nullptr);
  // An older version of the file whose transfer is still loaded holds this
  // one back: nothing is made for it until that transfer is gone. The index
  // updates an entry in place, so the older version's live entry is made
  // here: a second entry on the same node, with its own content.
  t.Unload();
  entry_test::PlainEntry p;
  p.path = {"remote.bin"};
  p.time = 1800000000;
  p.mtime = 1600000000;
  p.size = 50000;
  p.pieces = 1;
  p.hash = 0x11;
  BencEntity dict = p.Dict();
  std::unique_ptr<SyncFileEntry> older;
  {
    CoreLock lock;
    older = std::make_unique<SyncFileEntry>(*t.h.key, qstring(t.h.root.c_str()), dict, false);
    older->AttachToNode(t.Entry("remote.bin")->GetNode());
    older->CalcInfoHash(*t.h.key);
    ASSERT_NE(memcmp(older->GetInfoHash(), hash, sizeof hash), 0);
    auto* held = new TorrentFile;
    held->Init(std::make_unique<EntryTorrentCopy>(older.get()), t.h.controllers.front());
    ASSERT_TRUE(held->InitWithoutMetadata());
    NetworkLock nl;
    TorrentSession::Instance()->AddTorrentFile(held);
  }
  EXPECT_EQ(ask(), nullptr);
  {
    NetworkLock lock;
    EXPECT_EQ(TorrentSession::Instance()->torrents().size(), 1u);
  }
  t.Unload();
  EXPECT_NE(ask(), nullptr);
}

// Before a download: a file being replaced keeps its name (the version
// under it is its own) and gets no suffix file beside it, its new version
// being written elsewhere; a file not here yet gets its empty suffix file,
// where its download writes.
TEST(ControllerTransfers, ADownloadIsPreparedWhereItWrites) {
  entry_test::ThisDevice device;
  Transfers t;
  entry_test::PlainEntry p;
  p.path = {"fresh.bin"};
  p.size = 3000;
  p.pieces = 1;
  t.h.FromPeer(t.c, {p});
  struct Row {
    const char* path;
    bool suffix;
  };
  for (const Row& r : {Row{"remote.bin", false}, Row{"fresh.bin", true}}) {
    SCOPED_TRACE(r.path);
    CoreLock lock;
    SyncFileEntry* e = t.Entry(r.path);
    ASSERT_NE(e, nullptr);
    bool moved = false;
    EXPECT_EQ(t.c->PreDownload(e, &moved), 0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(e->GetStoredNameOnDisk(), nullptr);
    EXPECT_EQ(file_exists(t.h.Path(std::string(r.path) + ".qvs")), r.suffix);
  }
}

// A file whose folder this device may not write cannot be got ready: the
// step answers the refusal itself, and leaves nothing behind.
TEST(ControllerTransfers, AFolderThatMayNotBeWrittenRefusesTheDownloadWithItsCause) {
  // Permissions do not stop root: the scenario runs in a child that gave
  // up its privileges (no thread of this process runs yet).
  fflush(nullptr);
  const int code = RunUnprivileged([] {
    {
      entry_test::ThisDevice device;
      Transfers t;
      EXPECT_EQ(mkdir(t.h.Path("locked").c_str(), 0755), 0);
      t.h.Flush();
      EXPECT_TRUE(t.h.folder.WaitFor({"added locked"}));
      entry_test::PlainEntry p;
      p.path = {"locked", "new.bin"};
      p.size = 3000;
      p.pieces = 1;
      t.h.FromPeer(t.c, {p});
      EXPECT_EQ(chmod(t.h.Path("locked").c_str(), 0555), 0);
      CoreLock lock;
      SyncFileEntry* e = t.Entry("locked/new.bin");
      EXPECT_NE(e, nullptr);
      if (e) {
        bool moved = false;
        EXPECT_EQ(t.c->PreDownload(e, &moved), EACCES);
        EXPECT_FALSE(moved);
      }
      EXPECT_FALSE(file_exists(t.h.Path("locked/new.bin.qvs")));
      chmod(t.h.Path("locked").c_str(), 0755);
    }
    fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(code, 0) << "the unprivileged scenario failed (see its output above)";
}

}  // namespace
