// Transfer jobs through the real disk I/O thread, completed by a test thread
// in the network thread's place: blocks written out of order and hashed,
// hashes served by the block cache, reads and writes at the end of the file,
// part-file mode and its fall-back, the order of one batch, and a stop with
// jobs queued while the network thread holds its lock.
#include "transfer/TorrentJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Thread.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "tests/common/file_io.h"
#include "tests/common/hex.h"
#include "tests/runtime/sync_thread_support.h"
#include "tests/transfer/storage_support.h"
#include "transfer/BlockCache.h"
#include "transfer/FileStorage.h"
#include "transfer/diskio.h"

namespace {

using K = TorrentJob;
constexpr uint64_t kBlock = 32768;

// What the completions saw, in completion order.
struct Done {
  uint32_t kind;
  uint64_t storage;  // the word the poster kept
  uint64_t offset;
  int result;
  bool network_locked;
  std::string sha1;  // hash jobs
};

class TransferJobs : public StorageFolder {
 protected:
  void SetUp() override {
    StorageFolder::SetUp();
    network_lock_init();
    ASSERT_TRUE(DiskIO::Start(&disk_));
    CreateGlobalBlockCache();
    asserts_before_ = assert_failed_count();
  }
  void TearDown() override {
    DiskIO::Stop(&disk_);
    EXPECT_EQ(assert_failed_count(), asserts_before_);
  }

  static void Record(TorrentJob* job) {
    auto* self = static_cast<TransferJobs*>(job->user);
    Done d{job->kind, job->words[0], job->offset, job->result, network_lock_held(), ""};
    if (job->hash) d.sha1 = testhex::hex(job->hash->whole()->finish(), 20);
    self->done_.push_back(d);
  }

  // Queues a job whose completion is recorded; read and write jobs get a
  // buffer holding `bytes`.
  TorrentJob* Make(FileStorage& storage, uint32_t kind, uint64_t offset, const std::string& bytes, uint64_t piece = 0) {
    TorrentJob* job = TorrentJob::Queue(kind, &storage, Record, this);
    buffers_.push_back(bytes);
    job->offset = offset;
    job->length = bytes.size();
    job->piece = piece;
    job->buffer = reinterpret_cast<uint8_t*>(buffers_.back().data());
    job->words[0] = storage.identity();
    if (kind == K::kHash || kind == K::kHashOne) job->hash = std::make_unique<MultiHash>(true);
    return job;
  }
  void Post(FileStorage& storage, uint32_t kind, uint64_t offset, const std::string& bytes, uint64_t piece = 0) {
    DiskIO::AddJob(Make(storage, kind, offset, bytes, piece));
    posted_++;
  }
  // The network thread's part: collects finished jobs under the network lock
  // until every posted job has completed (bounded in real time).
  bool CompleteAll() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done_.size() < posted_) {
      if (std::chrono::steady_clock::now() > limit) return false;
      {
        NetworkLock lock;
        DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      }
      std::this_thread::yield();
    }
    return true;
  }
  // A storage of `length` bytes in pieces of `piece_size`, writing to its
  // suffix file.
  void Setup(CountingStorage& storage, const std::string& rel, uint64_t length, uint32_t piece_size,
             bool to_suffix = true) {
    storage.Init(PathsOf(rel, std::string(40 - rel.size(), '0') + rel), length);
    storage.SetPieceInfo(static_cast<uint32_t>((length + piece_size - 1) / piece_size), piece_size);
    if (to_suffix) storage.SetHandlePath(storage.paths().suffix);
  }

  Thread disk_{DiskIO::Stop};
  std::deque<std::string> buffers_;
  std::vector<Done> done_;
  size_t posted_ = 0;
  uint64_t asserts_before_ = 0;
};

// Bytes of a file that differ at every position that matters.
std::string Content(uint64_t length, uint32_t seed = 1) {
  std::string s(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Sha1(const std::string& bytes) {
  SHA1Hasher h;
  h.update(bytes.data(), bytes.size());
  return testhex::hex(h.finish(), 20);
}

TEST_F(TransferJobs, BlocksWrittenOutOfOrderThenHashedGiveEachPiecesSha1FromTheCache) {
  const uint32_t piece_size = 4 * kBlock;
  const uint64_t length = 3 * piece_size - 1000;  // the last block is short
  const std::string content = Content(length);
  CountingStorage storage;
  Setup(storage, "f", length, piece_size);

  std::vector<uint64_t> blocks;
  for (uint64_t b = 0; b * kBlock < length; b++) blocks.push_back(b);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(5));
  for (uint64_t b : blocks)
    Post(storage, K::kWrite, b * kBlock, content.substr(b * kBlock, kBlock), b * kBlock / piece_size);
  ASSERT_TRUE(CompleteAll());
  for (const Done& d : done_) EXPECT_EQ(d.result, 0);

  // Each piece is hashed once all its blocks are written, as the transfer does.
  done_.clear();
  posted_ = 0;
  for (uint64_t p = 0; p < 3; p++)
    Post(storage, K::kHashOne, p * piece_size, std::string(storage.GetPieceSize(p), '\0'));
  ASSERT_TRUE(CompleteAll());
  ASSERT_EQ(done_.size(), 3u);
  for (uint64_t p = 0; p < 3; p++) {
    EXPECT_EQ(done_[p].result, 0);
    EXPECT_TRUE(done_[p].network_locked);
    EXPECT_EQ(done_[p].sha1, Sha1(content.substr(p * piece_size, piece_size))) << "piece " << p;
  }
  // Every block came from the cache, which now holds nothing of the file.
  EXPECT_EQ(storage.counting().reads.load(), 0);
  BlockCache* cache = GlobalBlockCache();
  for (uint32_t p = 0; p < 3; p++) EXPECT_FALSE(cache->HasGroup(storage.identity(), p));
  EXPECT_EQ(read_file(P("f.qvs")), content);
  EXPECT_EQ(storage.pending_jobs(), 0);
}

TEST_F(TransferJobs, AHashAfterTheCloseReadsTheFileBecauseTheCloseFreedTheBlocks) {
  const uint32_t piece_size = 2 * kBlock;
  const std::string content = Content(2 * piece_size, 2);
  CountingStorage storage;
  Setup(storage, "f", content.size(), piece_size);
  for (uint64_t b = 0; b < 4; b++) Post(storage, K::kWrite, b * kBlock, content.substr(b * kBlock, kBlock), b / 2);
  ASSERT_TRUE(CompleteAll());
  BlockCache* cache = GlobalBlockCache();
  EXPECT_TRUE(cache->HasGroup(storage.identity(), 1));

  // The close completes to the storage's owner; the hash comes after it
  // (in one batch it would run first: a close goes last).
  storage.QueueClose();
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (storage.closes_done == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    NetworkLock lock;
    DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
  }
  EXPECT_FALSE(cache->HasGroup(storage.identity(), 1));
  done_.clear();
  posted_ = 0;
  Post(storage, K::kHashOne, piece_size, std::string(piece_size, '\0'));
  ASSERT_TRUE(CompleteAll());
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].sha1, Sha1(content.substr(piece_size)));
  EXPECT_GT(storage.counting().reads.load(), 0);
}

TEST_F(TransferJobs, ReadsAndWritesAtTheEndOfTheFile) {
  struct Case {
    const char* name;
    uint64_t length;   // of the transfer
    uint64_t on_disk;  // bytes in the suffix file before
    uint32_t kind;
    uint64_t offset;
    uint64_t count;
    int result;
    std::string buffer;  // a read's buffer afterwards ('.' = untouched)
    int64_t size_after;  // of the suffix file
  };
  const std::string disk = Content(5000, 3);
  const Case cases[] = {
      {"a read past the end reads up to the end", 1000, 1000, K::kRead, 900, 200, 0,
       disk.substr(900, 100) + std::string(100, '.'), 1000},
      {"a read at the end reads nothing", 1000, 1000, K::kRead, 1000, 10, 0, std::string(10, '.'), 1000},
      {"a read starting past the end is refused", 1000, 1000, K::kRead, 1001, 10, EINVAL, std::string(10, '.'), 1000},
      {"the last block cuts a longer file to the length", 3000, 5000, K::kWrite, 2000, 1000, 0, "", 3000},
      {"a last block longer than the file is cut to it", 3000, 5000, K::kWrite, 2500, 900, 0, "", 3000},
      {"an empty write at the end still sets the length", 3000, 5000, K::kWrite, 3000, 0, 0, "", 3000},
      {"a write before the end keeps the length", 3000, 5000, K::kWrite, 0, 1000, 0, "", 5000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = "f" + std::to_string(n++);
    write_file(P(rel + ".qvs"), disk.substr(0, c.on_disk));
    CountingStorage storage;
    Setup(storage, rel, c.length, 32768);
    done_.clear();
    posted_ = 0;
    std::string bytes = c.kind == K::kRead ? std::string(c.count, '.') : std::string(c.count, 'w');
    TorrentJob* job = Make(storage, c.kind, c.offset, bytes);
    DiskIO::AddJob(job);
    posted_++;
    ASSERT_TRUE(CompleteAll());
    EXPECT_EQ(done_[0].result, c.result);
    if (c.kind == K::kRead) {
      EXPECT_EQ(buffers_.back(), c.buffer);
    }
    struct stat st;
    ASSERT_EQ(stat(P(rel + ".qvs").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size_after);
  }
}

TEST_F(TransferJobs, PartFileModeReadsFallBackToTheHandleAndWritesNever) {
  const uint64_t length = 3 * kBlock;
  const std::string own = Content(length, 4);
  write_file(P("f"), own);
  CountingStorage storage;
  Setup(storage, "f", length, kBlock, false);  // the handle stays on the own file
  storage.SetPartFileMode();
  const std::string fresh = Content(kBlock, 5);
  Post(storage, K::kWrite, 0, fresh, 0);
  ASSERT_TRUE(CompleteAll());
  EXPECT_EQ(storage.counting().opens.load(), 0);  // the write went to the part file

  Post(storage, K::kRead, 0, std::string(kBlock, '.'));           // in the part file
  Post(storage, K::kRead, kBlock, std::string(kBlock, '.'));      // missing: the own file
  Post(storage, K::kHashOne, kBlock, std::string(kBlock, '\0'));  // missing: the own file
  ASSERT_TRUE(CompleteAll());
  ASSERT_EQ(done_.size(), 4u);
  EXPECT_EQ(done_[1].result, 0);
  EXPECT_EQ(buffers_[buffers_.size() - 3], fresh);
  EXPECT_EQ(done_[2].result, 0);
  EXPECT_EQ(buffers_[buffers_.size() - 2], own.substr(kBlock, kBlock));
  EXPECT_EQ(done_[3].sha1, Sha1(own.substr(kBlock, kBlock)));
  EXPECT_EQ(storage.counting().reads.load(), 2);

  // A write the part file refuses fails; it never reaches the handle.
  storage.CloseHandles();
  storage.SetHandlePath(storage.paths().suffix);
  unlink(storage.paths().part.c_str());
  ASSERT_EQ(rmdir(P(".sync").c_str()), 0);
  Post(storage, K::kWrite, kBlock, fresh, 1);
  ASSERT_TRUE(CompleteAll());
  EXPECT_EQ(done_.back().result, ENOENT);
  EXPECT_FALSE(file_exists(P("f.qvs")));
  EXPECT_EQ(read_file(P("f")), own);
}

// Holds the worker inside its Execute until released, so that the jobs
// queued meanwhile form the next batch.
class GateJob : public DiskIO::Job {
 public:
  GateJob(Latch* entered, Latch* release) : entered_(entered), release_(release) {}
  void Execute() override {
    entered_->Open();
    EXPECT_TRUE(release_->Wait());
  }
  void Complete() override {}

 private:
  Latch* entered_;
  Latch* release_;
};

TEST_F(TransferJobs, InOneBatchAStoragesCloseRunsAfterItsOtherJobs) {
  CountingStorage a, b;
  Setup(a, "a", 8 * kBlock, 2 * kBlock);
  Setup(b, "b", 8 * kBlock, 2 * kBlock);
  Latch entered, release;
  DiskIO::AddJob(new GateJob(&entered, &release));
  ASSERT_TRUE(entered.Wait());

  DiskIO::AddJob(Make(a, K::kClose, 0, ""));
  Post(b, K::kWrite, 3 * kBlock, std::string(kBlock, 'b'), 1);
  Post(a, K::kHash, 2 * kBlock, std::string(2 * kBlock, '\0'));
  Post(a, K::kWrite, 5 * kBlock, std::string(kBlock, 'a'), 2);
  DiskIO::AddJob(Make(b, K::kClose, 0, ""));
  Post(a, K::kRead, 4 * kBlock, std::string(10, '.'));
  Post(a, K::kWrite, 2 * kBlock, std::string(kBlock, 'a'), 1);
  Post(b, K::kRead, 0, std::string(10, '.'));
  posted_ += 2;
  release.Open();
  ASSERT_TRUE(CompleteAll());

  // Completion order is the order the worker ran them in.
  for (uint64_t id : {a.identity(), b.identity()}) {
    std::vector<std::pair<uint32_t, uint64_t>> ran;
    for (const Done& d : done_)
      if (d.storage == id) ran.push_back({d.kind, d.offset});
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back().first, K::kClose);
    for (size_t i = 1; i + 1 < ran.size(); i++) EXPECT_LE(ran[i - 1].second, ran[i].second);
  }
  std::vector<uint32_t> a_kinds;
  for (const Done& d : done_)
    if (d.storage == a.identity()) a_kinds.push_back(d.kind);
  // Equal offsets keep their queue order: the hash went in before the write.
  EXPECT_EQ(a_kinds, (std::vector<uint32_t>{K::kHash, K::kWrite, K::kRead, K::kWrite, K::kClose}));
  EXPECT_FALSE(a.handle()->IsOpen());
  EXPECT_FALSE(b.handle()->IsOpen());
}

// Blocks that follow each other in one file and wait in one batch reach the
// disk together, up to the gathering limit, with each job's result, the
// piece's running hash fed in order, and the file cut at its end; a gap, a
// block of another file or a failed gathered write leaves each block to its
// own write.
TEST_F(TransferJobs, FollowingBlocksOfOneBatchAreWrittenTogether) {
  const uint64_t per_gather = WriteJob::kGatherBytes / kBlock;
  struct Case {
    const char* name;
    bool fail_gathered;
    int writes;  // of the file's handle; 0: each block on its own
  };
  for (const Case& c : {Case{"gathered", false, 4}, Case{"each on its own", true, 0}}) {
    SCOPED_TRACE(c.name);
    done_.clear();
    posted_ = 0;
    CountingStorage a, b;
    // One block more than two gathers hold, and one block after a gap.
    const uint64_t blocks = 2 * per_gather + 1;
    const uint64_t length = (blocks + 2) * kBlock - 100;
    Setup(a, std::string("a") + (c.fail_gathered ? "1" : "0"), length, static_cast<uint32_t>(length));
    Setup(b, std::string("b") + (c.fail_gathered ? "1" : "0"), 4 * kBlock, 4 * kBlock);
    a.counting().fail_gathered = c.fail_gathered;
    const std::string content = Content(length);
    auto stream = std::make_shared<PieceStreamHash>();
    Latch entered, release;
    DiskIO::AddJob(new GateJob(&entered, &release));
    ASSERT_TRUE(entered.Wait());
    auto write = [&](uint64_t block) {
      const uint64_t at = block * kBlock;
      TorrentJob* job = Make(a, K::kWrite, at, content.substr(at, std::min(kBlock, length - at)));
      job->stream = stream;
      job->in_piece = at;
      DiskIO::AddJob(job);
      posted_++;
    };
    // Queued out of order, with another file's block among them: the batch
    // sorts them.
    for (uint64_t i = blocks; i-- > 1;) write(i);
    Post(b, K::kWrite, 0, std::string(kBlock, 'b'));
    write(0);
    write(blocks + 1);  // after a gap: the last, short block
    release.Open();
    ASSERT_TRUE(CompleteAll());

    for (const Done& d : done_) EXPECT_EQ(d.result, 0);
    EXPECT_EQ(done_.size(), blocks + 2);
    std::string expected = content;
    memset(&expected[blocks * kBlock], 0, kBlock);
    EXPECT_EQ(read_file(a.paths().suffix), expected);
    // The running hash took the blocks before the gap, in order.
    EXPECT_EQ(stream->next, blocks * kBlock);
    EXPECT_FALSE(stream->in_order);
    // Two gathers, the block left over and the one after the gap; or each
    // gather tried and every block written alone.
    EXPECT_EQ(a.counting().writes.load(), c.writes ? c.writes : static_cast<int>(2 + blocks + 1));
  }
}

// A job whose destruction the test can see begin; the transfer job's own
// destructor, which takes the network lock, runs right after.
class ProbeJob : public UserJob {
 public:
  ProbeJob(FileStorage* storage, Latch* destroying)
      : UserJob(K::kUser, storage, nullptr, nullptr), destroying_(destroying) {}
  ~ProbeJob() override { destroying_->Open(); }

 private:
  Latch* destroying_;
};

int g_abandoned = 0;

TEST_F(TransferJobs, StoppingWithJobsQueuedWhileTheNetworkThreadHoldsItsLockAndTicks) {
  CountingStorage storage;
  Setup(storage, "f", 4 * kBlock, kBlock);
  g_abandoned = 0;
  Latch entered, release, destroying;
  DiskIO::AddJob(new GateJob(&entered, &release));
  ASSERT_TRUE(entered.Wait());

  // Still pending when the worker leaves its loop: destroyed there.
  DiskIO::AddJob(new ProbeJob(&storage, &destroying));
  for (uint64_t b = 0; b < 3; b++) {
    TorrentJob* job = Make(storage, K::kWrite, b * kBlock, std::string(kBlock, 'x'), b);
    job->abandon = [](TorrentJob*) {
      EXPECT_TRUE(network_lock_held());
      g_abandoned++;
    };
    DiskIO::AddJob(job);
  }
  EXPECT_EQ(storage.pending_jobs(), 4);

  // The network thread ticks: under its lock it collects completions and
  // queues new work, which needs the queue's mutex.
  std::atomic<bool> quit{false};
  std::atomic<int> ticks{0};
  Latch holding;
  std::thread network([&] {
    bool waited = false;
    while (!quit.load()) {
      NetworkLock lock;
      if (!waited) {
        holding.Open();
        // Hold the lock while the worker begins destroying the jobs.
        EXPECT_TRUE(destroying.Wait());
        waited = true;
      }
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      TorrentJob* late = Make(storage, K::kRead, 0, std::string(10, '.'));
      DiskIO::AddJob(late);  // refused while stopping: destroyed here
      ticks++;
    }
  });
  ASSERT_TRUE(holding.Wait());
  DiskIO::SetStopping();
  release.Open();
  DiskIO::Stop(&disk_);  // joins the worker: it got the lock between ticks
  quit.store(true);
  network.join();

  EXPECT_TRUE(destroying.IsOpen());
  EXPECT_GT(ticks.load(), 0);
  EXPECT_EQ(g_abandoned, 3);
  EXPECT_EQ(storage.pending_jobs(), 0);
  EXPECT_TRUE(done_.empty());
}

}  // namespace
