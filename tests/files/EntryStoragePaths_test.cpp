// The storage paths of an entry: the part, temporary and old files are named
// by the entry's path alone, the handle kind follows the entry's type, and a
// storage made from them keeps a download's blocks in that part file.
#include "files/EntryStoragePaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "transfer/TorrentJobs.h"

using namespace entry_test;

namespace {

// Builds a file entry whose 20-byte hash is the byte `fill` repeated, so entries at the same path
// can differ in content and size while their paths stay alike.
SyncFileEntry FileEntry(const FolderKey& key, std::initializer_list<const char*> path, const std::string& root,
                        uint8_t fill, uint64_t size) {
  uint8_t hash[20];
  memset(hash, fill, sizeof hash);
  return SyncFileEntry(key, path_of(path), root.c_str(), hash, 1, size, SyncFileEntry::kFile);
}

// Expected part-file stem: the SHA-1 of the given bytes as 40 upper-case hex digits; callers pass
// each path component followed by a NUL, e.g. "dir\0file\0".
std::string HashName(const std::string& components) {
  SHA1Hasher sha;
  sha.update(components.data(), components.size());
  std::string hex(hex_encode(sha.finish(), 20));
  for (char& c : hex) c = static_cast<char>(toupper(c));
  return hex;
}

TEST(EntryStoragePaths, ThePartFileIsNamedByTheEntrysPathAlone) {
  ThisDevice me;
  auto key = v2_key();
  SyncFileEntry a = FileEntry(*key, {"dir", "file"}, kRoot, 0x11, 100);
  SyncFileEntry same_path = FileEntry(*key, {"dir", "file"}, kRoot, 0x22, 5000);
  same_path.SetNameOnDisk("file (shortened)");
  SyncFileEntry renamed = FileEntry(*key, {"dir", "file2"}, kRoot, 0x11, 100);

  // The explicit length 9 keeps the embedded NULs, which the C-string constructor would stop at
  // after "dir".
  const std::string name = HashName(std::string("dir\0file\0", 9));
  StoragePaths p = StoragePathsOf(a);
  EXPECT_EQ(p.root, kRoot);
  EXPECT_EQ(p.entry, "/data/f/dir/file");
  EXPECT_EQ(p.suffix, "/data/f/dir/file.qvs");
  EXPECT_EQ(p.part, "/data/f/.sync/" + name + ".SyncPart");
  EXPECT_EQ(p.temp, "/data/f/.sync/" + name + ".SyncTemp");
  EXPECT_EQ(p.old, "/data/f/.sync/" + name + ".SyncOld");
  EXPECT_EQ(p.handle_kind, HANDLE_FILE);

  // Another hash, size and name on disk leave the part and temp names unchanged, while the entry
  // path follows the name on disk.
  StoragePaths q = StoragePathsOf(same_path);
  EXPECT_EQ(q.part, p.part);
  EXPECT_EQ(q.temp, p.temp);
  EXPECT_EQ(q.entry, "/data/f/dir/file (shortened)");
  StoragePaths r = StoragePathsOf(renamed);
  EXPECT_NE(r.part, p.part);
  // "dir\0file2\0" is 10 bytes; one changed component gives a different hash and so a different
  // part file.
  EXPECT_EQ(r.part, "/data/f/.sync/" + HashName(std::string("dir\0file2\0", 10)) + ".SyncPart");
}

TEST(EntryStoragePaths, StreamsAreReachedThroughTheirFileOrTheirHost) {
  ThisDevice me;
  auto key = v2_key();
  uint8_t hash[20];
  memset(hash, 0x0A, sizeof hash);
  SyncFileEntry in_file(*key, path_of({"f", "tag"}), kRoot, hash, 1, 10, SyncFileEntry::kStream);
  in_file.SetStreamInFile(true);
  StoragePaths p = StoragePathsOf(in_file);
  EXPECT_EQ(p.entry, in_file.GetStreamFilePath());
  EXPECT_EQ(p.suffix, in_file.GetStreamFilePath() + ".qvs");
  EXPECT_EQ(p.handle_kind, HANDLE_FILE);

  SyncFileEntry attribute(*key, path_of({"f", "tag"}), kRoot, hash, 1, 10, SyncFileEntry::kStream);
  // A stream with no piece held yet is opened as a file.
  EXPECT_EQ(StoragePathsOf(attribute).handle_kind, HANDLE_FILE);  // not downloaded yet
  uint8_t all = 1;
  // Recording its one piece as held turns it into a stream reached at the entry's own path.
  attribute.UpdateHavePieces(1, &all, 1);
  StoragePaths s = StoragePathsOf(attribute);
  EXPECT_EQ(s.handle_kind, HANDLE_STREAM);
  EXPECT_EQ(s.entry, attribute.GetPath());
}

TEST(EntryStoragePaths, AStorageMadeFromTheEntryKeepsBlocksInThatPartFile) {
  ThisDevice me;
  auto key = v2_key();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The part file is created inside ".sync", so that folder must exist before the write.
  ASSERT_EQ(mkdir((dir / ".sync").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  SyncFileEntry entry = FileEntry(*key, {"dir", "file"}, dir.path(), 0x11, 100);
  SyncFileEntry renamed = FileEntry(*key, {"dir", "moved"}, dir.path(), 0x11, 100);

  // Two entries differing only in path must land in two different part files.
  for (SyncFileEntry* e : {&entry, &renamed}) {
    FileStorage storage(nullptr);
    storage.Init(StoragePathsOf(*e), 100);
    // A 32768-byte piece length with a 100-byte size gives one piece.
    storage.SetPieceInfo(1, 32768);
    // In part-file mode the block goes to the part file, never to the entry path; the final count
    // of names in the folder checks this.
    storage.SetPartFileMode();
    std::string block(100, 'b');
    TorrentJob* job = TorrentJob::Queue(TorrentJob::kWrite, &storage, nullptr, nullptr);
    job->length = block.size();
    job->buffer = reinterpret_cast<uint8_t*>(block.data());
    job->Execute();
    EXPECT_EQ(job->result, 0);
    job->Complete();
    delete job;
    storage.CloseHandles();
    // The block is expected right after the part file's first 4 bytes.
    EXPECT_EQ(read_file(std::string(e->GetPartPath().c_str())).substr(4), block);
  }
  EXPECT_NE(entry.GetPartPath(), renamed.GetPartPath());
  EXPECT_EQ(dir.names().size(), 2u);  // ".sync" and "dir": nothing written beside them
}

}  // namespace
