// The folder identity file: written for a new folder, refused over another
// folder's identity unless forced, verified for a stored folder, checked at
// most every few seconds, and the saved "mutex_file_initialized" flag.
#include "files/FolderIdFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "platform/FsEventStream.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

Vector<uint8_t> bytes_of(const std::string& s) {
  Vector<uint8_t> v;
  v.append(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()));
  return v;
}

std::string saved(FolderIdFile& f) {
  SyncSerializer out;
  f.Save(out);
  return std::string(out.data(), static_cast<size_t>(out.length()));
}

BencEntity settings_with_flag(int flag) {
  BencEntity d;
  d.init_dict();
  d.set_int("mutex_file_initialized", flag);
  return d;
}

class FolderIdFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir((dir / ".sync").c_str(), 0755), 0);
  }
  qstring root() const { return qstring(dir.path()); }
  std::string id_path() const { return dir / ".sync/ID"; }

  TempDir dir;
  const std::string mine = std::string("\x01\x02mine-identity-bytes\x00\xff", 23);
};

TEST_F(FolderIdFileTest, NewFolderWritesTheIdentityAndForeignOnesNeedForce) {
  FolderIdFile f;
  f.Init(root(), bytes_of(mine), false, true);
  EXPECT_EQ(read_file(id_path()), mine);
  EXPECT_TRUE(f.IsInitialized());
  EXPECT_EQ(f.GetError(), 0);
  EXPECT_EQ(saved(f), "22:mutex_file_initializedi1e");

  // A folder already marked by another identity is refused, untouched.
  write_file(id_path(), "someone else's identity");
  FolderIdFile other;
  other.Init(root(), bytes_of(mine), false, true);
  EXPECT_EQ(other.GetError(), 104);
  EXPECT_FALSE(other.IsInitialized());
  EXPECT_EQ(read_file(id_path()), "someone else's identity");
  // Taking it over replaces the file.
  other.Init(root(), bytes_of(mine), true, true);
  EXPECT_TRUE(other.IsInitialized());
  EXPECT_EQ(read_file(id_path()), mine);

  // Extra bytes after the identity still verify; fewer do not.
  write_file(id_path(), mine + "trailing");
  EXPECT_TRUE(f.Verify());
  write_file(id_path(), mine.substr(0, 5));
  EXPECT_FALSE(f.Verify());
  EXPECT_EQ(f.GetError(), 103);
}

TEST_F(FolderIdFileTest, StoredFolderVerifiesOrWritesByItsSavedFlag) {
  // Written once and later deleted: an error, and the file is not recreated.
  FolderIdFile stored;
  stored.InitFromState(root(), bytes_of(mine), settings_with_flag(1));
  EXPECT_EQ(stored.GetError(), 103);
  EXPECT_FALSE(file_exists(id_path()));
  EXPECT_FALSE(stored.IsValid(true));
  // Setting it up again as a new folder writes the missing file without force.
  stored.Init(root(), bytes_of(mine), false, true);
  EXPECT_EQ(read_file(id_path()), mine);
  EXPECT_TRUE(stored.IsValid(true));

  // Never written: written now, and the saved flag becomes 1.
  ASSERT_EQ(unlink(id_path().c_str()), 0);
  FolderIdFile fresh;
  fresh.InitFromState(root(), bytes_of(mine), settings_with_flag(0));
  EXPECT_EQ(read_file(id_path()), mine);
  EXPECT_EQ(saved(fresh), "22:mutex_file_initializedi1e");

  // A guard never set up is valid and saves nothing.
  FolderIdFile idle;
  EXPECT_TRUE(idle.IsValid(true));
  EXPECT_EQ(saved(idle), "");
  idle.Remove();
  EXPECT_TRUE(file_exists(id_path()));
}

TEST_F(FolderIdFileTest, ErrorsForMissingRootUnwritableFileAndLinks) {
  FolderIdFile gone;
  gone.Init(qstring((dir / "unmounted").c_str()), bytes_of(mine), false, true);
  EXPECT_EQ(gone.GetError(), 100);
  EXPECT_FALSE(gone.Verify());
  EXPECT_EQ(gone.GetError(), 100);

  // A folder where the file should be: cannot be written, does not identify.
  ASSERT_EQ(mkdir(id_path().c_str(), 0755), 0);
  FolderIdFile blocked;
  blocked.Init(root(), bytes_of(mine), false, true);
  EXPECT_EQ(blocked.GetError(), 101);
  EXPECT_FALSE(blocked.Verify());
  EXPECT_EQ(blocked.GetError(), 103);
  ASSERT_EQ(rmdir(id_path().c_str()), 0);

  // A link planted as the identity file is not written through.
  std::string outside = dir / "outside";
  write_file(outside, "keep");
  ASSERT_EQ(symlink(outside.c_str(), id_path().c_str()), 0);
  FolderIdFile linked;
  linked.Init(root(), bytes_of(mine), true, true);
  EXPECT_EQ(linked.GetError(), 101);
  EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(FolderIdFileTest, IsValidReadsTheFileAtMostEverySixSeconds) {
  FakeClock clock;
  FolderIdFile f;
  f.Init(root(), bytes_of(mine), false, true);
  EXPECT_TRUE(f.IsValid(false));  // first check reads the file
  ASSERT_EQ(unlink(id_path().c_str()), 0);
  clock.advance_seconds(5);
  EXPECT_TRUE(f.IsValid(false));  // answered from the stored error
  EXPECT_FALSE(f.IsValid(true));  // forced: read now
  EXPECT_EQ(f.GetError(), 103);

  write_file(id_path(), mine);
  clock.advance_seconds(5);
  EXPECT_FALSE(f.IsValid(false));
  clock.advance_seconds(1);
  EXPECT_TRUE(f.IsValid(false));

  // Removal deletes the file, also a read-only one.
  ASSERT_EQ(chmod(id_path().c_str(), 0444), 0);
  f.Remove();
  EXPECT_FALSE(file_exists(id_path()));
}

// Records the paths the file watcher reports.
class PathRecorder : public FsEventSink {
 public:
  void OnFsEvents(const std::vector<FsEvent>& events) override {
    std::lock_guard<std::mutex> g(mutex_);
    for (const FsEvent& e : events) paths_.push_back(e.path);
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> g(mutex_);
    return paths_;
  }
  bool Saw(const std::string& path) {
    for (int i = 0; i < 500; i++) {
      for (const std::string& p : Paths())
        if (p == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// A check reads the file: the folder's own watcher must not take it for a
// change (it would then look at the file again after every check).
TEST_F(FolderIdFileTest, AVerificationIsNoChangeToTheWatcher) {
  FolderIdFile f;
  f.Init(root(), bytes_of(mine), false, true);
  PathRecorder recorder;
  FsEventStream stream(&recorder);
  ASSERT_EQ(stream.Start(), 0);
  ASSERT_EQ(stream.AddRoot(dir.path()), 0);
  // Events come in order: once the marker's is in, any of the checks' would
  // be too.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(f.Verify());
  write_file(dir / "marker", "m");
  ASSERT_TRUE(recorder.Saw(dir / "marker"));
  for (const std::string& path : recorder.Paths()) EXPECT_NE(path, id_path());
}

}  // namespace
