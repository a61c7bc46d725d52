// The folder object over scratch folders with the sync and disk threads
// running: set-up as a table (keys, policy, emptiness, the core's pause and
// stop), save and load round trips (layouts, pause keys, stored peers by age,
// kept keys, a failed save, a waiting invitation), the peers' pieces carried
// by the availability file and read once, path changes that succeed or leave
// everything as it was, removal with and without the user's files, and the
// folder's transfers ended by a pause, a stop, a move and the removal.
#include "sync/SyncFolder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FilesAvailability.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/SockAddr.h"
#include "foundation/SyncSerializer.h"
#include "foundation/strfmt.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "sync/AvailabilityFile.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHost.h"
#include "tests/common/bencoded.h"
#include "tests/common/fs_support.h"
#include "tests/files/entry_support.h"
#include "tests/sync/folder_support.h"
#include "tests/transfer/scripted_peer.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

class FolderTest : public foldertest::FolderFixture {
 protected:
  // The folder's dictionary as SaveDictionary writes it.
  static std::string Saved(SyncFolder& f) {
    SyncSerializer out(1024);
    CoreLock lock;
    EXPECT_TRUE(f.SaveDictionary(out));
    return std::string(out.data(), static_cast<size_t>(out.length()));
  }

  std::unique_ptr<SyncFolder> Loaded(const std::string& bytes, bool expect = true) {
    BencEntity dict;
    EXPECT_TRUE(dict.parse(bytes.data(), bytes.data() + bytes.size()));
    auto f = std::make_unique<SyncFolder>();
    EXPECT_EQ(f->Load(dict, listeners, bytes), expect) << bytes;
    return f;
  }
};

std::shared_ptr<FolderKey> Key(const qstring& text) { return CreateUnmanagedFolderKey(text.c_str()); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST_F(FolderTest, SetUp) {
  qstring rw = SyncSecret::GenerateV2();
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(rw.c_str());
  qstring ro = secret->GetReadOnlyText();
  std::string full = Dir("full");
  WriteText(full + "/a.txt", "x");
  std::string dots = Dir("dots");
  WriteText(dots + "/.DS_Store", "x");
  host.refused = h.dir / "refused";

  struct Case {
    const char* name;
    std::string path;
    std::shared_ptr<FolderKey> key;
    int32_t error;
  };
  const Case cases[] = {
      {"no key", Dir("a"), nullptr, kFolderErrorInvalidKey},
      {"invalid key", Dir("b"), Key("not a key"), kFolderErrorInvalidKey},
      {"policy refuses", h.dir / "refused/x", Key(rw), kFolderErrorRestricted},
      {"not empty, read-write key", full, Key(rw), kFolderErrorNotEmpty},
      {"not empty, read-only key", full, Key(ro), kFolderErrorNotEmptyOverwrite},
      {"only dot-names", dots, Key(rw), 0},
      {"missing path created", h.dir / "new/deeper", Key(SyncSecret::GenerateV2()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = New(c.path, c.key);
    EXPECT_EQ(f->GetError(), c.error);
    if (c.error == 0) {
      EXPECT_TRUE(is_directory(c.path.c_str()));
      EXPECT_NE(f->GetFilesController(), nullptr);
      EXPECT_NE(f->GetId(), 0u);
      EXPECT_FALSE(f->IsPaused());
    }
  }

  // The core's pause and stop reach a new folder.
  host.paused = true;
  auto paused = New(Dir("p"), Key(SyncSecret::GenerateV2()));
  EXPECT_TRUE(paused->IsPaused());
  host.paused = false;
  host.stopped = true;
  auto stopped = New(Dir("s"), Key(SyncSecret::GenerateV2()));
  EXPECT_TRUE(stopped->IsStopped());
  EXPECT_FALSE(stopped->IsPaused());

  // The default known hosts: a and [::1] with their ports, b skipped.
  g_settings.folder_defaults_known_hosts = "a:1;[::1]:3000;b:70000";
  auto hosts = New(Dir("k"), Key(SyncSecret::GenerateV2()));
  EXPECT_EQ(hosts->GetKnownHosts().GetHostStrings(), (std::vector<qstring>{"a:1", "::1:3000"}));
  EXPECT_TRUE(hosts->GetKnownHosts().IsEnabled());
}

TEST_F(FolderTest, SaveLoadRoundTrips) {
  auto original = New(h.root, Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(original->GetError(), 0);
  original->GetDiscoverySettings().use_relay = false;
  original->GetKnownHosts().AddHost("::1", 3000);
  original->GetKnownHosts().SetEnabled(true);
  {
    CoreLock lock;
    original->Pause(true);
  }
  std::string saved = Saved(*original);
  uint64_t id = original->GetId();
  original.reset();
  h.Barrier();

  // The current layout: everything comes back, and is written again as read.
  auto loaded = Loaded(saved);
  EXPECT_EQ(loaded->GetId(), id);
  EXPECT_TRUE(loaded->IsPaused());
  EXPECT_FALSE(loaded->GetDiscoverySettings().use_relay);
  EXPECT_EQ(loaded->GetKnownHosts().GetHostStrings(), (std::vector<qstring>{"::1:3000"}));
  EXPECT_EQ(Saved(*loaded), saved);
  loaded.reset();
  h.Barrier();

  struct Case {
    const char* name;
    std::string bytes;
    bool paused;
  };
  BencEntity dict;
  ASSERT_TRUE(dict.parse(saved.data(), saved.data() + saved.size()));
  std::string secret = dict.get_dict("key")->get_string("secret").c_str();
  std::string key_part = "3:keyd6:secret" + std::to_string(secret.size()) + ":" + secret + "e";
  const Case cases[] = {
      {"older layout with a top-level secret",
       Replace(saved, key_part, "6:secret" + std::to_string(secret.size()) + ":" + secret), true},
      {"stopped_by_user 0 wins over paused 1", Replace(saved, "6:pausedi1e", "6:pausedi1e15:stopped_by_useri0e"),
       false},
      {"stopped_by_user 1 wins over paused 0", Replace(saved, "6:pausedi1e", "6:pausedi0e15:stopped_by_useri1e"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Loaded(c.bytes);
    EXPECT_EQ(f->IsPaused(), c.paused);
    EXPECT_EQ(f->GetKey()->GetShareId().size() > 0, true);
    std::string again = Saved(*f);
    EXPECT_NE(again.find(key_part), std::string::npos);
    EXPECT_EQ(again.find("stopped_by_user"), std::string::npos);
    f.reset();
    h.Barrier();
  }

  // An "invite" and a key of a later version survive unchanged.
  std::string kept = Replace(Replace(saved, "7:invitesle", "7:invitesle6:invited1:ci1ee"), "14:service_folder",
                             "7:zfuturei7e14:service_folder");
  auto f = Loaded(kept);
  EXPECT_EQ(Saved(*f), kept);
}

TEST_F(FolderTest, StoredPeersByAge) {
  auto original = New(h.root, Key(SyncSecret::GenerateV2()));
  std::string saved = Saved(*original);
  original.reset();
  h.Barrier();
  int64_t now = seconds_clock_refresh();
  auto peer = [](char id, int64_t seen) {
    std::string i(20, id);
    return "d2:id20:" + i + "9:last_addr6:" + std::string("\x7f\x00\x00\x01\x0b\xb8", 6) + "9:last_seeni" +
           std::to_string(seen) + "ee";
  };
  std::string peers =
      "5:peersl" + peer('\x01', now - 8 * 86400) + peer('\x02', now - 3 * 86400) + peer('\x03', now - 2 * 86400);
  auto f = Loaded(Replace(saved, "5:peersle", peers + "e"));
  // Eight days: forgotten; three days: kept, not tried; two days: tried.
  ASSERT_EQ(f->GetPeers().size(), 2u);
  EXPECT_EQ(foldertest::RecordingDiscovery::Calls(), (std::vector<std::string>{"add 03@127.0.0.1:3000"}));
}

TEST_F(FolderTest, AFailedSaveKeepsTheLastGoodDictionary) {
  class FailingFolder : public SyncFolder {
   public:
    bool fail = false;
    bool Save(SyncSerializer& out) override {
      if (!fail) return SyncFolder::Save(out);
      out.WriteString("folder_id");
      out.WriteInt(1);
      return false;
    }
  };
  auto f = std::make_unique<FailingFolder>();
  {
    CoreLock lock;
    f->Init(qstring(h.root.c_str()), qstring(h.root.c_str()), Key(SyncSecret::GenerateV2()), listeners, {});
  }
  ASSERT_EQ(f->GetError(), 0);
  std::string good = Saved(*f);
  f->fail = true;
  std::string after = Saved(*f);
  EXPECT_EQ(after, good);
  uint64_t id = f->GetId();
  // The folder's database is its own while it lives.
  f.reset();
  h.Barrier();
  auto again = Loaded(after);
  EXPECT_EQ(again->GetId(), id);
  EXPECT_EQ(again->GetError(), 0);
}

TEST_F(FolderTest, AWaitingInvitationLoadsStartsAndIsSavedUnchanged) {
  FolderRecord record;
  record.folder_id = 77;
  record.path = (h.dir / "invited").c_str();
  record.date_added = 1;
  record.last_modified = 2;
  record.key.init_dict();
  ASSERT_TRUE(Key(SyncSecret::GenerateInvitation())->Save(record.key));
  SyncSerializer without(256);
  record.Write(without);
  std::string no_invite(without.data(), static_cast<size_t>(without.length()));
  record.invite.init_dict();
  record.invite.set_int("state", 1);
  SyncSerializer out(256);
  record.Write(out);
  std::string bytes(out.data(), static_cast<size_t>(out.length()));

  auto f = Loaded(bytes);
  EXPECT_TRUE(f->IsWaitingForInvitation());
  EXPECT_EQ(f->GetFilesController(), nullptr);
  {
    CoreLock lock;
    f->Start();
  }
  EXPECT_EQ(f->GetDiscovery(), nullptr);
  EXPECT_EQ(std::string(f->GetStatusText().c_str()), "Waiting for connection");
  EXPECT_EQ(Saved(*f), bytes);

  // Without its invitation the key names no folder.
  auto half = Loaded(no_invite, false);
  EXPECT_EQ(half->GetError(), kFolderErrorInvalidKey);
}

// What a peer has of an entry in a folder's table: its have count, -2
// without a record.
int32_t PeerHave(SyncFolder& f, int32_t peer, const char* path) {
  SyncFilesController* c = f.GetFilesController().get();
  SyncFileEntry* e = c->GetEntryByPath(path);
  if (!e) return -3;
  const EntryAvailability* r = c->GetAvailability().GetRecord(peer, e->GetAvailabilityIndex());
  return r ? r->have_count : -2;
}

TEST_F(FolderTest, TheAvailabilityFileCarriesThePeersPiecesToTheNextRunOnce) {
  auto original = New(h.root, Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(original->GetError(), 0);
  WriteText(h.Path("a.txt"), "alpha");
  WriteText(h.Path("b.bin"), std::string(100000, 'q'));  // four pieces
  h.Flush();
  SyncFilesController* controller = original->GetFilesController().get();
  ASSERT_TRUE(controller_test::eventually(h, [&] {
    SyncFileEntry* a = controller->GetEntryByPath("a.txt");
    SyncFileEntry* b = controller->GetEntryByPath("b.bin");
    return a && b && a->IsCreated() && b->IsCreated();
  })) << "the files were never indexed";
  // A job still on the disk thread keeps the controller, and its last save of
  // the entries, alive past the folder: the next load would miss them.
  h.Idle(controller);
  std::string saved = Saved(*original);
  original.reset();
  h.Barrier();

  // Stored peers 02 and 03 come back as rows 1 and 2 (row 0, 01, is too old).
  int64_t now = seconds_clock_refresh();
  auto peer = [](char id, int64_t seen) {
    return "d2:id20:" + std::string(20, id) + "9:last_seeni" + std::to_string(seen) + "ee";
  };
  std::string peers =
      "5:peersl" + peer('\x01', now - 8 * 86400) + peer('\x02', now - 3600) + peer('\x03', now - 3600) + "e";
  auto running = Loaded(Replace(saved, "5:peersle", peers));
  ASSERT_EQ(running->GetPeers().size(), 2u);
  std::string path = running->GetAvailabilityPath().c_str();
  {
    CoreLock lock;
    SyncFilesController* c = running->GetFilesController().get();
    FilesAvailability& table = c->GetAvailability();
    EntryPieces a = EntryPieces::Of(*c->GetEntryByPath("a.txt"));
    EntryPieces b = EntryPieces::Of(*c->GetEntryByPath("b.bin"));
    ASSERT_EQ(b.pieces, 4u);
    const uint8_t first_and_third[4] = {0x05, 0, 0, 0};
    table.SetPeerPieces(1, b, 2, first_and_third, sizeof first_and_third);
    table.SetPeerPieces(2, a, 1, nullptr, 0);
    table.SetPeerPieces(2, b, 4, nullptr, 0);
    running->SaveAvailability();
  }
  std::string saved_with_peers = Saved(*running);
  running.reset();
  h.Barrier();
  std::string file_bytes = ReadText(path);
  AvailabilityFileContent content;
  ASSERT_EQ(ParseAvailabilityFile(reinterpret_cast<const uint8_t*>(file_bytes.data()), file_bytes.size(), &content),
            AvailabilityFileError::kNone);
  EXPECT_EQ(content.peers.size(), 2u);

  // The next run: 02 and 03 are rows 0 and 1 now, and the file is gone.
  auto next = Loaded(saved_with_peers);
  EXPECT_TRUE(is_missing_path(path.c_str()));
  {
    CoreLock lock;
    EXPECT_EQ(PeerHave(*next, 0, "b.bin"), 2);
    const EntryAvailability* partial = next->GetFilesController()->GetAvailability().GetRecord(
        0, next->GetFilesController()->GetEntryByPath("b.bin")->GetAvailabilityIndex());
    ASSERT_NE(partial, nullptr);
    ASSERT_GE(partial->bitfield.size(), 1);
    EXPECT_EQ(partial->bitfield[0], 0x05);
    EXPECT_EQ(PeerHave(*next, 1, "a.txt"), 1);
    EXPECT_EQ(PeerHave(*next, 1, "b.bin"), 4);
    EXPECT_LE(PeerHave(*next, 0, "a.txt"), 0);
  }
  next.reset();
  h.Barrier();

  // A file of another run: entries and peers are found by info hash and id,
  // whatever their stored rows; a count beyond the entry's pieces is left out.
  // Peer 03 (row 1 now) was row 7 there, peer 02 (row 0) row 5.
  std::string hash_a, hash_b;
  {
    auto f = Loaded(saved_with_peers);
    CoreLock lock;
    SyncFilesController* c = f->GetFilesController().get();
    hash_a.assign(reinterpret_cast<const char*>(c->GetEntryByPath("a.txt")->GetInfoHash()), 20);
    hash_b.assign(reinterpret_cast<const char*>(c->GetEntryByPath("b.bin")->GetInfoHash()), 20);
    lock.Unlock();
    f.reset();
    h.Barrier();
  }
  EntryPieces stored_b{0, 4, 0, nullptr}, stored_a{1, 1, 0, nullptr};
  FilesAvailability stored;
  stored.SetPeerPieces(7, stored_b, 3, nullptr, 0);
  stored.SetPeerPieces(7, stored_a, 1, nullptr, 0);
  stored.SetPeerPieces(5, stored_b, 9, nullptr, 0);
  Vector<uint8_t> block;
  uint8_t word[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  block.append(word, 8);
  block.append(reinterpret_cast<const uint8_t*>(hash_b.data()), 20);
  uint8_t index[4] = {0, 0, 0, 0};
  block.append(index, 4);
  block.append(reinterpret_cast<const uint8_t*>(hash_a.data()), 20);
  index[0] = 1;
  block.append(index, 4);
  stored.Serialize(block);
  const uint8_t id_02[20] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  const uint8_t id_03[20] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  std::vector<AvailabilityFilePeer> file_peers = {{PeerID(id_02), 5}, {PeerID(id_03), 7}};
  WriteText(path, BuildAvailabilityFile(file_peers, block.begin(), static_cast<size_t>(block.size())));
  auto other = Loaded(saved_with_peers);
  EXPECT_TRUE(is_missing_path(path.c_str()));
  {
    CoreLock lock;
    EXPECT_EQ(PeerHave(*other, 1, "b.bin"), 3);
    EXPECT_EQ(PeerHave(*other, 1, "a.txt"), 1);
    EXPECT_LE(PeerHave(*other, 0, "b.bin"), 0);
  }
  other.reset();
  h.Barrier();

  // Damaged files are reported and left where they are: a short one, and one
  // whose hash matches but whose entries' part promises more than it holds.
  const std::string damaged[] = {
      "av1",
      BuildAvailabilityFile(file_peers, block.begin(), 12),
  };
  for (const std::string& bytes : damaged) {
    WriteText(path, bytes);
    auto f = Loaded(saved_with_peers);
    EXPECT_EQ(ReadText(path), bytes);
    {
      CoreLock lock;
      EXPECT_LE(PeerHave(*f, 1, "b.bin"), 0);
    }
    f.reset();
    h.Barrier();
  }
}

TEST_F(FolderTest, RemovalKeepsTheUsersFilesUnlessTheyAreToGoToo) {
  for (bool remove_files : {false, true}) {
    SCOPED_TRACE(remove_files);
    std::string path = Dir(remove_files ? "all" : "kept");
    auto f = New(path, Key(SyncSecret::GenerateV2()));
    ASSERT_EQ(f->GetError(), 0);
    WriteText(path + "/mine.txt", "the user's");
    ASSERT_NE(ModeOf(path + "/.sync/ID"), -1);
    std::weak_ptr<SyncFilesController> controller = f->GetFilesController();
    {
      CoreLock lock;
      f->Remove(false, remove_files);
      f.reset();
    }
    // The clean-up runs on the disk I/O thread; the controller goes after it.
    ASSERT_TRUE(controller_test::eventually(h, [&] { return controller.expired(); }));
    EXPECT_EQ(ModeOf(path + "/mine.txt") != -1, !remove_files);
    EXPECT_EQ(ModeOf(path) != -1, !remove_files);
    EXPECT_EQ(ModeOf(path + "/.sync/ID"), -1);
  }
}

// Descriptors of this process open on files below `dir`.
int OpenFilesBelow(const std::string& dir) {
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  while (dirent* d = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + d->d_name;
    ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
    if (k <= 0) continue;
    target[k] = 0;
    if (std::string(target).rfind(dir + "/", 0) == 0) n++;
  }
  closedir(fds);
  return n;
}

// Runs the disk completions (the network thread's part) until the transfer
// has left the session; it is deleted on the sync thread afterwards.
bool LeavesTheSession(const TorrentFile* t) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      NetworkLock lock;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (!TorrentSession::Instance()->Contains(t)) return true;
    }
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
}

// A pause, a stop, a move and the removal each end the folder's transfers in
// the middle of a download: their connections close, their files are closed
// and they leave the session. A transfer of another folder stays.
TEST_F(FolderTest, PauseStopMoveAndRemovalEndTheFoldersTransfers) {
  auto f = New(h.root, Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(f->GetError(), 0);
  SyncFilesController* controller = f->GetFilesController().get();
  const uint64_t kPiece = 32768;
  const std::string content = PatternBytes(128 * kPiece, 3);
  const BuiltMetadata meta =
      BuildMetadata(reinterpret_cast<const uint8_t*>(content.data()), content.size(), kPiece, f->GetKey().get());
  // A peer's files: "wanted.bin" (the folder's download) and "other.bin"
  // (its transfer stands for another folder's).
  for (const char* name : {"wanted.bin", "other.bin"}) {
    entry_test::PlainEntry p;
    p.path = {name};
    p.time = 1900000000;
    p.size = static_cast<int64_t>(content.size());
    p.pieces = 128;
    BencEntity dict = p.Dict();
    dict.get_dict("main")->erase("hash");
    dict.get_dict("main")->set_string("hash", meta.file_hash, 20);
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(std::make_unique<SyncFileEntry>(*f->GetKey(), controller->GetRootPath(), dict, false));
    CoreLock lock;
    controller->OnFilesFromRemote(in, 0, SockAddr());
  }
  h.Idle(controller);
  TorrentFile* foreign = nullptr;
  {
    CoreLock lock;
    SyncFileEntry* wanted = controller->GetEntryByPath("wanted.bin");
    ASSERT_NE(wanted, nullptr);
    ASSERT_TRUE(controller->StoreTorrentMeta(wanted, meta.buffer));
    foreign = controller->GetTorrent(controller->GetEntryByPath("other.bin"));
    ASSERT_NE(foreign, nullptr);
    NetworkLock net;
    Vector<uint8_t> id;
    id.append(reinterpret_cast<const uint8_t*>("another folder's id!"), 20);
    foreign->SetFolderId(id);
  }

  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"pause", [&] { f->Pause(false); }},
      {"stop",
       [&] {
         f->Unpause(false);
         f->Stop();
       }},
      {"move",
       [&] {
         f->Start();
         EXPECT_EQ(f->SetPath(f->GetPath(), false), 0);
       }},
      {"removal", [&] { f->Remove(false, false); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    TorrentFile* t = nullptr;
    {
      CoreLock lock;
      t = controller->GetTorrent(controller->GetEntryByPath("wanted.bin"));
      ASSERT_NE(t, nullptr);
    }
    ScriptedPeer peer(t, reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0x42);
    // Some blocks arrive: the download's file is open.
    ASSERT_TRUE(controller_test::eventually(h, [&] {
      NetworkLock net;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (t->state() == TorrentFile::kDownload && !peer.attached()) peer.Attach();
      if (peer.attached()) peer.Serve();
      return peer.delivered > 0 && OpenFilesBelow(h.root) > 0;
    })) << "nothing was written";
    {
      CoreLock lock;
      step.act();
    }
    EXPECT_EQ(peer.disconnects, 1);
    EXPECT_FALSE(peer.attached());
    ASSERT_TRUE(LeavesTheSession(t)) << "the transfer stayed";
    // The file's close is a disk job of its own: it may complete just after.
    EXPECT_TRUE(controller_test::eventually(h, [&] {
      NetworkLock net;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      return OpenFilesBelow(h.root) == 0;
    })) << "a file below the folder stayed open";
    NetworkLock net;
    EXPECT_TRUE(TorrentSession::Instance()->Contains(foreign));
  }
  f.reset();
  TorrentSession::Instance()->RemoveAllTorrentFiles();
  EXPECT_TRUE(LeavesTheSession(foreign));
  h.Barrier();
}

TEST_F(FolderTest, PathChanges) {
  auto f = New(h.root, Key(SyncSecret::GenerateV2()));
  ASSERT_EQ(f->GetError(), 0);
  CoreLock lock;
  SyncFilesController* controller = f->GetFilesController().get();
  qstring old_path = f->GetPath();

  // Its own directory, with ".sync/" and a matching identity file.
  EXPECT_EQ(f->SetPath(old_path, false), 0);
  EXPECT_EQ(f->GetPath(), old_path);

  std::string plain = Dir("plain");
  EXPECT_EQ(f->SetPath(qstring(plain.c_str()), false), kFolderErrorCannotIdentify);
  host.refused = h.dir / "refused";
  EXPECT_EQ(f->SetPath(qstring((h.dir / "refused/x").c_str()), true), kFolderErrorRestricted);
  // Failures leave the path and the files controller as they were.
  EXPECT_EQ(f->GetPath(), old_path);
  EXPECT_EQ(f->GetFilesController().get(), controller);

  // A fresh start in an empty directory.
  std::string fresh = Dir("fresh");
  EXPECT_EQ(f->SetPath(qstring(fresh.c_str()), true), 0);
  EXPECT_EQ(f->GetPath(), NormalizeFolderPath(fresh.c_str()));
  EXPECT_NE(f->GetFilesController().get(), controller);
  EXPECT_TRUE(is_directory((fresh + "/.sync").c_str()));
  EXPECT_EQ(f->GetFilesController()->GetRootPath(), f->GetPath());
}

TEST_F(FolderTest, AKeyOfTheOtherKindWaitsUntilTheControllerIsFree) {
  const qstring rw = SyncSecret::GenerateV2();
  const qstring ro = SyncSecret::Parse(rw.c_str())->MakeReadOnlyText();
  auto f = New(h.root, Key(rw));
  ASSERT_EQ(f->GetError(), 0);
  const auto mode = [&f] {
    CoreLock lock;
    return f->GetFilesController()->GetStrategy()->GetAccessMode();
  };
  {
    CoreLock lock;
    // Another folder's key changes nothing.
    const qstring other = SyncSecret::Parse(SyncSecret::GenerateV2().c_str())->MakeReadOnlyText();
    EXPECT_TRUE(f->ChangeKeyKind(Key(other)));
    EXPECT_TRUE(f->GetKey()->CanWrite());
    // A merge's entries are being applied: the key waits.
    std::vector<std::unique_ptr<SyncFileEntry>> none;
    f->GetFilesController()->OnFilesFromRemote(none, 0, SockAddr());
    ASSERT_TRUE(f->GetFilesController()->IsBusy());
    EXPECT_FALSE(f->ChangeKeyKind(Key(ro)));
    EXPECT_TRUE(f->GetKey()->CanWrite());
    EXPECT_TRUE(f->GetFilesController()->GetKey()->CanWrite());
  }
  EXPECT_EQ(mode(), 0);
  {
    CoreLock lock;
    f->GetFilesController()->FinishBusy();
  }
  // The folder's task takes it once the merge is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mode() != 1 && std::chrono::steady_clock::now() < deadline) {
    h.Barrier();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(mode(), 1);
  CoreLock lock;
  EXPECT_FALSE(f->GetKey()->CanWrite());
  EXPECT_FALSE(f->GetFilesController()->GetKey()->CanWrite());
  EXPECT_EQ(f->GetAccessMode(), 1);
  // Read-write again, at once while nothing runs.
  EXPECT_TRUE(f->ChangeKeyKind(Key(rw)));
  EXPECT_TRUE(f->GetKey()->CanWrite());
  EXPECT_EQ(f->GetFilesController()->GetStrategy()->GetAccessMode(), 0);
}
