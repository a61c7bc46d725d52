// The file storage: handle reuse and reopening by job kind, piece sizes, a
// closed storage, the file-size limit, which files can hold the held pieces,
// preallocation, and links planted inside the folder.
#include "transfer/FileStorage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/fs_support.h"
#include "tests/transfer/storage_support.h"
#include "transfer/TorrentJobs.h"

namespace {

using Storage = StorageFolder;
using K = TorrentJob;

// Each case starts from a fresh 100-byte suffix file and runs its job kinds in order on one
// storage, so the open count shows whether a later job reused the handle or reopened it.
TEST_F(Storage, TheHandleIsReusedByReadsAndReopenedForAWrite) {
  struct Case {
    const char* name;
    std::vector<uint32_t> kinds;
    // Opens expected over the whole sequence; for example, kHashOne, kWrite, kWrite gives 2
    // because only the first write reopens, and the second reuses the write-mode handle.
    int opens;
    int mode;  // of the open handle at the end
  };
  const Case cases[] = {
      {"a read after a write reuses it", {K::kWrite, K::kRead}, 1, OPEN_WRITE_JOB},
      {"a hash after a write reuses it", {K::kWrite, K::kHash}, 1, OPEN_WRITE_JOB},
      {"a write after a read reopens it", {K::kRead, K::kWrite}, 2, OPEN_WRITE_JOB},
      {"a write after a hash reopens it", {K::kHashOne, K::kWrite, K::kWrite}, 2, OPEN_WRITE_JOB},
      {"reads share one open", {K::kRead, K::kHashOne, K::kRead}, 1, OPEN_READ_JOB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(P("f.qvs"), std::string(100, 'x'));
    CountingStorage storage;
    storage.Init(PathsOf("f"), 100);
    // One piece of 32768 bytes on a 100-byte entry: the single piece is cut to the entry's length,
    // so a 10-byte job at offset 0 stays inside it.
    storage.SetPieceInfo(1, 32768);
    // Pointing the handle at the suffix file keeps every case off the entry's own file, which a
    // write may never open.
    storage.SetHandlePath(storage.paths().suffix);
    for (uint32_t kind : c.kinds) EXPECT_EQ(RunIO(storage, kind, 0, std::string(10, 'w')), 0);
    EXPECT_EQ(storage.counting().opens.load(), c.opens);
    EXPECT_TRUE(storage.handle()->IsOpen());
    EXPECT_EQ(storage.handle()->GetMode(), c.mode);
    // Closing at the end of each case lets the next case count its opens from a closed handle.
    storage.CloseHandles();
    EXPECT_FALSE(storage.handle()->IsOpen());
  }
}

// Without SetHandlePath the handle sits on the entry's own file, and a read there takes a lock on
// that path.
TEST_F(Storage, ReadingTheOwnFileHoldsALockWhoseBreakClosesTheHandle) {
  write_file(P("f"), std::string(100, 'x'));
  CountingStorage storage;
  storage.Init(PathsOf("f"), 100);
  storage.SetPieceInfo(1, 32768);
  EXPECT_EQ(RunIO(storage, K::kRead, 0, std::string(10, '.')), 0);
  ASSERT_NE(storage.opp_lock(), nullptr);
  EXPECT_EQ(storage.opp_lock()->path(), P("f"));
  // Breaking the lock must close the handle, so the next read opens again and the count reaches 2.
  storage.opp_lock()->Break();
  EXPECT_FALSE(storage.handle()->IsOpen());
  EXPECT_EQ(RunIO(storage, K::kRead, 0, std::string(10, '.')), 0);
  EXPECT_EQ(storage.counting().opens.load(), 2);
  // Elsewhere than on the own file no lock is taken.
  storage.SetHandlePath(storage.paths().suffix);
  // Moving the handle path already drops the lock, and a write on the suffix file takes no new
  // one.
  EXPECT_EQ(storage.opp_lock(), nullptr);
  EXPECT_EQ(RunIO(storage, K::kWrite, 0, "w"), 0);
  EXPECT_EQ(storage.opp_lock(), nullptr);
}

TEST_F(Storage, TheLastPieceGetsTheRestOfTheFile) {
  struct Case {
    uint64_t length;
    uint32_t piece_size;
    uint32_t count;
    uint64_t piece;
    uint64_t size;
  };
  // 100000 bytes in pieces of 32768 leave 100000 - 3 * 32768 = 1696 for piece 3; 65536 divides
  // evenly, so its last piece is full rather than 0; a 1000-byte entry is one piece of 1000.
  const Case cases[] = {
      {100000, 32768, 4, 3, 1696},
      {100000, 32768, 4, 2, 32768},
      {65536, 32768, 2, 1, 32768},
      {1000, 32768, 1, 0, 1000},
  };
  for (const Case& c : cases) {
    CountingStorage storage;
    storage.Init(PathsOf("f"), c.length);
    storage.SetPieceInfo(c.count, c.piece_size);
    EXPECT_EQ(storage.GetPieceSize(c.piece), c.size) << c.length << " piece " << c.piece;
  }
}

TEST_F(Storage, JobsOnAClosedStorageEndWithoutTouchingTheDisk) {
  CountingStorage storage;
  storage.Init(PathsOf("f"), 1000);
  storage.SetPieceInfo(1, 32768);
  storage.SetHandlePath(storage.paths().suffix);
  // Once closed, every job kind returns kStorageClosed before any open.
  storage.SetClosed();
  for (uint32_t kind : {K::kRead, K::kWrite, K::kHashOne, K::kHash}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(RunIO(storage, kind, 0, std::string(10, 'w')), K::kStorageClosed);
  }
  // Part-file mode sends writes to a different file, yet they are refused the same way.
  storage.SetPartFileMode();
  EXPECT_EQ(RunIO(storage, K::kWrite, 0, "w"), K::kStorageClosed);
  EXPECT_EQ(storage.counting().opens.load(), 0);
  // Only the fixture's .sync folder remains: no suffix or part file was created.
  EXPECT_EQ(dir_.names(), std::vector<std::string>{".sync"});
  EXPECT_EQ(storage.pending_jobs(), 0);
}

TEST_F(Storage, AFileLongerThanTheFileSizeLimitIsNeverOpened) {
  write_file(P("f"), std::string(5000, 'x'));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the child may run as another user
  // The file-size limit is set in a child process, so the test process keeps no limit; the child's
  // return values 10 to 14 name the step that failed.
  int code = RunUnprivileged([&] {
    // A soft limit of 1000 bytes with no hard limit.
    struct rlimit limit = {1000, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    CountingStorage storage;
    storage.Init(PathsOf("f"), 5000);
    storage.SetPieceInfo(1, 32768);
    if (RunIO(storage, K::kRead, 0, std::string(10, 'r')) != FileStorage::kFileTooLarge) return 11;
    if (RunIO(storage, K::kHash, 0, std::string(10, 'r')) != FileStorage::kFileTooLarge) return 12;
    if (storage.counting().opens.load() != 0) return 13;
    // Within the limit the same storage opens.
    CountingStorage small;
    // The same 5000-byte file opens when the entry's length is 900, so the length given to Init is
    // what is compared with the limit.
    small.Init(PathsOf("f"), 900);
    small.SetPieceInfo(1, 32768);
    if (RunIO(small, K::kRead, 0, std::string(10, 'r')) != 0) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Storage, HeldPiecesMustFitTheSuffixFileOrThePartFile) {
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<uint8_t> bitfield;  // pieces of 100 bytes
    bool part_mode;
    int suffix_size;  // -1: no suffix file
    bool part_exists;
    bool answer;
  };
  // Bitfields are in memory order, least significant bit first. For 0x12, bits 1 and 4 mark pieces
  // 1 and 4, and piece 4 ends at byte 500, so 499 bytes fail and 500 pass. For {0x00, 0x02}, bit 9
  // marks the short last piece, which ends at the length 950.
  const Case cases[] = {
      {"empty file, no piece", 0, {}, false, 5, false, true},
      {"no suffix file", 1000, {0xFF}, false, -1, false, true},
      {"suffix shorter than the last held piece", 1000, {0x12}, false, 499, false, false},
      {"suffix reaching the last held piece", 1000, {0x12}, false, 500, false, true},
      {"the short last piece needs only the length", 950, {0x00, 0x02}, false, 950, false, true},
      {"bits past the bitfield are not held", 1000, {0x01}, false, 100, false, true},
      {"part file mode without a part file", 1000, {0x01}, true, -1, false, false},
      {"part file mode with a part file", 1000, {0x01}, true, -1, true, true},
      {"part file mode, nothing held", 1000, {0x00}, true, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStorage storage;
    storage.Init(PathsOf("f"), c.length);
    if (c.part_mode) storage.SetPartFileMode();
    // Both files are removed so that no case inherits a file left by the one before.
    unlink(storage.paths().suffix.c_str());
    unlink(storage.paths().part.c_str());
    if (c.suffix_size >= 0) write_file(storage.paths().suffix.c_str(), std::string(c.suffix_size, 's'));
    if (c.part_exists) write_file(storage.paths().part.c_str(), "");
    EXPECT_EQ(storage.HasDataFor(c.bitfield.data(), c.bitfield.size(), 100), c.answer);
  }
}

TEST_F(Storage, PreallocationSizesTheTargetAndPutsTheOwnFileBack) {
  // Through a handle on the suffix file: that file gets the length.
  {
    CountingStorage storage;
    storage.Init(PathsOf("a"), 5000);
    storage.SetHandlePath(storage.paths().suffix);
    // Preallocation runs as a queued job with no further arguments; its return value is the job's
    // result.
    EXPECT_EQ(RunJob(TorrentJob::Queue(K::kPreAllocate, &storage, nullptr, nullptr)), 0);
    EXPECT_EQ(read_file(P("a.qvs")), std::string(5000, '\0'));
    EXPECT_TRUE(storage.attributes_written.empty());
  }
  // On the own file: it is sized under the suffix name, gets the entry's
  // attributes there and goes back to its own path.
  {
    write_file(P("b"), std::string(10, 'b'));
    CountingStorage storage;
    storage.Init(PathsOf("b"), 20);
    EXPECT_EQ(RunJob(TorrentJob::Queue(K::kPreAllocate, &storage, nullptr, nullptr)), 0);
    // The 10 existing bytes stay and the file grows with zeros to the length of 20.
    EXPECT_EQ(read_file(P("b")), std::string(10, 'b') + std::string(10, '\0'));
    EXPECT_FALSE(file_exists(P("b.qvs")));
    // The attributes are written once, on the suffix name the file had while it was being sized.
    EXPECT_EQ(storage.attributes_written, std::vector<std::string>{P("b.qvs")});
  }
  // A target that cannot be opened: the own "file" (here a folder) is back
  // at its path all the same.
  {
    ASSERT_EQ(mkdir(P("c").c_str(), 0755), 0);
    CountingStorage storage;
    storage.Init(PathsOf("c"), 20);
    // Opening a folder as the target fails with EISDIR, and the folder is still moved back to its
    // own path.
    EXPECT_EQ(RunJob(TorrentJob::Queue(K::kPreAllocate, &storage, nullptr, nullptr)), EISDIR);
    EXPECT_TRUE(is_directory(P("c").c_str()));
    EXPECT_FALSE(file_exists(P("c.qvs")));
  }
}

TEST_F(Storage, ALinkPlantedInsideTheFolderMakesTheJobFailAndNothingIsWrittenElsewhere) {
  struct Case {
    const char* name;
    const char* link;   // made in the folder, pointing to `outside`
    const char* entry;  // the entry's relative path
    bool part_mode;
    const char* handle;  // "suffix", "temp", "entry"
    uint32_t kind;
  };
  // Each case plants one link in the folder: the .sync folder, a folder on the entry's path, or
  // the suffix file itself.
  const Case cases[] = {
      {".sync is a link: the part file", ".sync", "f", true, "suffix", K::kWrite},
      {".sync is a link: the temporary file", ".sync", "f", false, "temp", K::kWrite},
      {"a folder of the entry's path is a link", "a", "a/f", false, "suffix", K::kWrite},
      {"the suffix file is a link", "f.qvs", "f", false, "suffix", K::kWrite},
      {"reading through a linked folder", "a", "a/f", false, "entry", K::kRead},
      {"preallocating through a linked folder", "a", "a/f", false, "entry", K::kPreAllocate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    ASSERT_TRUE(outside.ok());
    write_file(outside / "f", "outside");
    write_file(outside / "f.qvs", "outside");
    if (std::string(c.link) == ".sync") {
      // The fixture's real .sync folder has to go before a link can take its name.
      ASSERT_EQ(rmdir(P(".sync").c_str()), 0);
    }
    // Only the suffix-file case links to a file; every other case links to the outside folder.
    std::string target = std::string(c.link) == "f.qvs" ? outside / "f.qvs" : outside.path();
    ASSERT_EQ(symlink(target.c_str(), P(c.link).c_str()), 0);

    CountingStorage storage;
    storage.Init(PathsOf(c.entry), 100);
    storage.SetPieceInfo(1, 32768);
    if (c.part_mode) storage.SetPartFileMode();
    std::string handle = c.handle;
    if (handle == "suffix") storage.SetHandlePath(storage.paths().suffix);
    if (handle == "temp") storage.SetHandlePath(storage.paths().temp);
    int result = c.kind == K::kPreAllocate ? RunJob(TorrentJob::Queue(c.kind, &storage, nullptr, nullptr))
                                           : RunIO(storage, c.kind, 0, std::string(10, 'w'));
    // Any nonzero result passes; the checks that follow show that the outside folder kept exactly
    // its two files with their contents unchanged.
    EXPECT_NE(result, 0);
    std::vector<std::string> names = outside.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "f.qvs"}));
    EXPECT_EQ(read_file(outside / "f"), "outside");
    EXPECT_EQ(read_file(outside / "f.qvs"), "outside");

    // The handles are closed, the link is removed and .sync is restored, so the next case starts
    // with the fixture's layout.
    storage.CloseHandles();
    unlink(P(c.link).c_str());
    if (std::string(c.link) == ".sync") {
      ASSERT_EQ(mkdir(P(".sync").c_str(), 0755), 0);
    }
  }
}

TEST_F(Storage, AWriteNeverOpensTheEntrysOwnFile) {
  write_file(P("f"), "mine");
  // The write runs in a death-test child process and must stop on an assertion, because its handle
  // would fall on the entry's own file.
  EXPECT_DEATH(
      {
        CountingStorage storage;
        storage.Init(PathsOf("f"), 100);
        storage.SetPieceInfo(1, 32768);
        RunIO(storage, K::kWrite, 0, "theirs");
      },
      "assert");
  // Back in the parent process, the own file still holds its old bytes, so the child wrote nothing
  // before it stopped.
  EXPECT_EQ(read_file(P("f")), "mine");
}

}  // namespace
