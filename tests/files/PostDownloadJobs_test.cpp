// Finished downloads put in place by the post-download jobs on a real folder:
// each file is indexed at its old version, then a peer's newer version is
// applied, and the case lays out where the download left the new bytes (the
// suffix file, the temporary file, the part file, the file itself) before the
// job runs. Then a version put in place whose completion was lost, the
// locked and edited cases, and every disk step of the swap
// and of the patch made to fail in turn: at each step the user's file is at
// its path, old or new, never missing and never half-patched, and a job
// stopped by a step tells the folder that step's error.
#include "files/PostDownloadJobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/SyncTorrentCreator.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"
#include "transfer/PartFile.h"
#include "transfer/TorrentFile.h"

using controller_test::Harness;

namespace {

constexpr int64_t kOldTime = 1600000000;
constexpr int64_t kNewTime = 1650000000;
constexpr uint64_t kBlock = PartFile::kBlockSize;

std::string make_bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

std::string xattr_of(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

struct Versions {
  std::string name, old_bytes, new_bytes;
};

// A folder whose files are indexed at their old version and then given a
// peer's newer version, as when their downloads begin.
class Downloads {
 public:
  Downloads() : saved_limit_(g_settings.max_file_size_for_versioning), saved_archive_(g_settings.use_synctrash_folder) {
    g_settings.max_file_size_for_versioning = 1000;
    g_settings.use_synctrash_folder = true;
    h.Start();
    c = h.MakeNew().get();
  }
  ~Downloads() {
    SetPostDownloadFaultForTest(nullptr);
    g_settings.max_file_size_for_versioning = saved_limit_;
    g_settings.use_synctrash_folder = saved_archive_;
  }

  // With `real_hashes` the peer's versions carry the content hashes of the
  // new bytes, as a peer's entries do; else made-up ones.
  void Prepare(const std::vector<Versions>& files, bool real_hashes = false) {
    std::vector<std::string> added;
    for (const Versions& v : files) {
      write_file(P(v.name), v.old_bytes);
      set_mtime(P(v.name), kOldTime);
      added.push_back("added " + v.name);
    }
    h.Flush();
    ASSERT_TRUE(h.folder.WaitFor(added));
    h.Idle(c);
    std::vector<entry_test::PlainEntry> in;
    for (const Versions& v : files) {
      entry_test::PlainEntry p;
      p.path = {v.name};
      p.time = 1900000000;
      p.mtime = kNewTime;
      p.size = static_cast<int64_t>(v.new_bytes.size());
      p.pieces = 1;
      p.perm = 0755;
      if (real_hashes) {
        const std::string scratch = h.dir / "scratch";
        write_file(scratch, v.new_bytes);
        SyncTorrentCreator hashing(qstring(scratch.c_str()), p.size, h.key, false);
        ASSERT_TRUE(hashing.Open());
        while (hashing.HashNextPieces()) {
        }
        ASSERT_TRUE(hashing.Finish());
        p.content_hash.assign(reinterpret_cast<const char*>(hashing.GetContentHash()), 20);
        p.pieces = static_cast<int>(hashing.GetPieceCount());
      }
      in.push_back(p);
    }
    h.FromPeer(c, in);
    CoreLock lock;
    for (const Versions& v : files) {
      SyncFileEntry* e = Entry(v.name);
      ASSERT_NE(e, nullptr) << v.name;
      ASSERT_FALSE(e->IsDownloaded()) << v.name;
      ASSERT_EQ(e->GetPlaceholderInfo().size, static_cast<int64_t>(v.old_bytes.size())) << v.name;
    }
  }

  // The job of the download type for the file, set up and performed; the
  // test completes it.
  std::unique_ptr<PostDownloadJob> Perform(const std::string& name, int type) {
    std::unique_ptr<PostDownloadJob> job;
    {
      CoreLock lock;
      job = MakePostDownloadJob(Entry(name), c, type);
      EXPECT_EQ(job->Setup(c), kEntryJobPerform);
    }
    job->Perform(c);
    return job;
  }
  void Complete(std::unique_ptr<PostDownloadJob> job) {
    {
      CoreLock lock;
      job->Complete(c);
    }
    job.reset();
    h.Idle(c);
  }
  bool Downloaded(const std::string& name) {
    CoreLock lock;
    return Entry(name)->IsDownloaded();
  }

  SyncFileEntry* Entry(const std::string& name) const { return c->GetEntryByPath(name.c_str()); }
  std::string P(const std::string& rel) const { return h.Path(rel); }
  std::string Temp(const std::string& name) const { return Sync(name, ".SyncTemp"); }
  std::string Old(const std::string& name) const { return Sync(name, ".SyncOld"); }
  std::string Part(const std::string& name) const { return Sync(name, ".SyncPart"); }
  std::string Archived(const std::string& name) const { return read_file(P(".sync/Archive/" + name), "<none>"); }

  // A part file holding the blocks of `fresh` that differ from `old`.
  void WritePart(const Versions& v) {
    PartFile part;
    part.Reset(qstring(h.root.c_str()), qstring(Part(v.name).c_str()), v.new_bytes.size());
    for (uint64_t at = 0; at < v.new_bytes.size(); at += kBlock) {
      std::string block = v.new_bytes.substr(at, kBlock);
      if (v.old_bytes.compare(at, block.size(), block) == 0 && at + block.size() <= v.old_bytes.size()) continue;
      ASSERT_EQ(part.Write(block.data(), block.size(), at), 0);
    }
    part.Close();
  }

  Harness h;
  SyncFilesController* c = nullptr;

 private:
  std::string Sync(const std::string& name, const char* suffix) const {
    CoreLock lock;
    return std::string(Entry(name)->RuzOzurDirFilePath(suffix).c_str());
  }
  int32_t saved_limit_;
  bool saved_archive_;
};

// Old and new versions for each kind of download.
Versions suffix_case(const std::string& name) { return {name, make_bytes(5000, 1), make_bytes(7000, 2)}; }
Versions patch_case(const std::string& name) {
  Versions v{name, make_bytes(3 * kBlock + 1000, 3), ""};
  v.new_bytes = v.old_bytes + make_bytes(5000, 4);
  for (uint64_t i = kBlock; i < kBlock + 100; i++) v.new_bytes[i] = static_cast<char>(v.new_bytes[i] ^ 0x5A);
  return v;
}
Versions truncate_case(const std::string& name) {
  Versions v{name, make_bytes(9000, 5), ""};
  v.new_bytes = v.old_bytes.substr(0, 6000);
  return v;
}

void expect_new_version(Downloads& d, const Versions& v) {
  EXPECT_EQ(read_file(d.P(v.name)), v.new_bytes) << v.name;
  struct stat st;
  ASSERT_EQ(stat(d.P(v.name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kNewTime) << v.name;
  EXPECT_EQ(st.st_mode & 0100, 0100u) << v.name;
}

TEST(PostDownload, EachDownloadTypeEndsWithTheNewVersionInPlace) {
  entry_test::ThisDevice device;
  Downloads d;
  const Versions suffix = suffix_case("suffix.bin"), fresh = suffix_case("new.bin");
  const Versions small = patch_case("small.bin"), large = patch_case("large.bin");
  const Versions cut = truncate_case("cut.bin"), cut_large = truncate_case("cut_large.bin");
  d.Prepare({suffix, fresh, small, large, cut, cut_large});
  LogCapture log;

  // Suffix: a longer suffix file with a stream of its own is cut to size,
  // loses the stream, gets the entry's time and permissions and its name;
  // the previous version goes to the archive.
  write_file(d.P("suffix.bin.qvs"), suffix.new_bytes + "tail");
  ASSERT_EQ(lsetxattr(d.P("suffix.bin.qvs").c_str(), "user.junk", "j", 1, 0), 0);
  auto job = d.Perform("suffix.bin", TorrentFile::kTypeSuffix);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, suffix);
  EXPECT_EQ(xattr_of(d.P("suffix.bin"), "user.junk"), "<none>");
  EXPECT_FALSE(file_exists(d.P("suffix.bin.qvs")));
  d.Complete(std::move(job));
  EXPECT_EQ(d.Archived("suffix.bin"), suffix.old_bytes);
  EXPECT_TRUE(d.Downloaded("suffix.bin"));

  // New file: swapped in with the old version's stream; the old version at
  // ".SyncOld" until the completion archives it.
  write_file(d.Temp("new.bin"), fresh.new_bytes);
  ASSERT_EQ(lsetxattr(d.P("new.bin").c_str(), "user.tag", "kept", 4, 0), 0);
  job = d.Perform("new.bin", TorrentFile::kTypeNewFile);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, fresh);
  EXPECT_EQ(xattr_of(d.P("new.bin"), "user.tag"), "kept");
  EXPECT_EQ(read_file(d.Old("new.bin")), fresh.old_bytes);
  EXPECT_FALSE(file_exists(d.Temp("new.bin")));
  d.Complete(std::move(job));
  EXPECT_EQ(d.Archived("new.bin"), fresh.old_bytes);
  EXPECT_FALSE(file_exists(d.Old("new.bin")));
  EXPECT_TRUE(d.Downloaded("new.bin"));

  // Patch of a small file: the previous version is kept.
  d.WritePart(small);
  job = d.Perform("small.bin", TorrentFile::kTypePartFile);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, small);
  EXPECT_EQ(read_file(d.Old("small.bin")), small.old_bytes);
  EXPECT_FALSE(file_exists(d.Part("small.bin")));
  EXPECT_FALSE(file_exists(d.Temp("small.bin")));
  d.Complete(std::move(job));
  EXPECT_EQ(d.Archived("small.bin"), small.old_bytes);

  // Above the versioning limit (lowered to nothing) the previous version
  // goes, and so does the backup of a cut file.
  g_settings.max_file_size_for_versioning = 0;
  d.WritePart(large);
  job = d.Perform("large.bin", TorrentFile::kTypePartFile);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, large);
  EXPECT_FALSE(file_exists(d.Old("large.bin")));
  d.Complete(std::move(job));
  EXPECT_EQ(d.Archived("large.bin"), "<none>");
  EXPECT_TRUE(d.Downloaded("large.bin"));

  job = d.Perform("cut_large.bin", TorrentFile::kTypeTruncate);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, cut_large);
  EXPECT_FALSE(file_exists(d.Old("cut_large.bin")));
  d.Complete(std::move(job));
  g_settings.max_file_size_for_versioning = 1000;

  // Truncate of a small file: backed up first.
  job = d.Perform("cut.bin", TorrentFile::kTypeTruncate);
  EXPECT_TRUE(job->IsApplied());
  expect_new_version(d, cut);
  EXPECT_EQ(read_file(d.Old("cut.bin")), cut.old_bytes);
  d.Complete(std::move(job));
  EXPECT_EQ(d.Archived("cut.bin"), cut.old_bytes);
  EXPECT_TRUE(d.Downloaded("cut.bin"));

  EXPECT_EQ(log.Count("making backup copy of file \"" + d.P("cut.bin") + "\""), 1);
  EXPECT_EQ(log.Count("making backup copy of file \"" + d.P("cut_large.bin") + "\""), 0);
  EXPECT_EQ(log.Count("patch applied for"), 2);
  EXPECT_EQ(log.Count("result: 1"), 6);
}

// The process ended after a new version was put in place and before its
// completion recorded it. When the file is looked at again, the version the
// entry waits for is what it finds: the download is complete, and no local
// change of the file is made of it. The same size and time over other bytes
// (the user's edit) is a change.
TEST(PostDownload, AVersionPutInPlaceWhoseCompletionWasLostIsTakenAsDownloaded) {
  entry_test::ThisDevice device;
  Downloads d;
  const Versions put = suffix_case("put.bin"), edited = suffix_case("edited.bin");
  d.Prepare({put, edited}, true);
  for (const Versions& v : {put, edited}) {
    write_file(d.Temp(v.name), v.new_bytes);
    EXPECT_TRUE(d.Perform(v.name, TorrentFile::kTypeNewFile)->IsApplied());
  }
  std::string other = edited.new_bytes;
  other[0] = static_cast<char>(other[0] ^ 1);
  write_file(d.P(edited.name), other);
  set_mtime(d.P(edited.name), kNewTime);
  d.h.Flush();
  ASSERT_TRUE(d.h.folder.WaitFor({"changed edited.bin"}));
  ASSERT_TRUE(controller_test::eventually(d.h, [&] { return d.Entry(put.name)->IsDownloaded(); }));
  d.h.Idle(d.c);

  EXPECT_EQ(d.h.folder.CountOf("changed put.bin"), 0);
  EXPECT_TRUE(read_file(d.P(put.name)) == put.new_bytes);
  EXPECT_TRUE(d.Archived(put.name) == put.old_bytes);
  EXPECT_FALSE(file_exists(d.Old(put.name)));
  CoreLock lock;
  SyncFileEntry* e = d.Entry(put.name);
  EXPECT_TRUE(e->GetPlaceholderInfo().IsEmpty());
  EXPECT_EQ(e->GetTime(), 1900000000);
  EXPECT_FALSE(e->IsOwnedByThisDevice());
}

// Another program writes the file between the job's rename and its look.
std::string g_touch_path, g_touch_bytes;
int touch_after_rename(const char* step, const qstring& path) {
  if (strcmp(step, "delete") == 0 && std::string(path.c_str()).ends_with(".SyncPart") && !g_touch_path.empty())
    write_file(g_touch_path, g_touch_bytes);
  return 0;
}

// The download's rename into place is the daemon's own: neither the
// watcher's report of it nor the completion asks for a check of the path,
// as the job looks at the file itself once it is there, streams and all
// (taken at once). A file that another program wrote before that look is
// checked again.
TEST(PostDownload, TheLookAfterTheRenameStandsForTheCheckOfThePathUnlessTheFileChanged) {
  entry_test::ThisDevice device;
  Downloads d;
  const Versions tagged = suffix_case("tagged.bin"), touched = suffix_case("touched.bin");
  d.Prepare({tagged, touched});
  const std::string tags = "com.apple.metadata:_kMDItemUserTags";  // in the default list
  // A check is asked for by arming the path's record (Prepare's records
  // are still there, handed over long ago).
  auto record_of = [&](const std::string& name) {
    SyncFolderScanner::PendingRecord r;
    if (!SyncFolderScanner::ExistingInstance()->GetRecord(qstring(d.P(name).c_str()), &r)) return std::string("none");
    return std::to_string(r.due_mark) + "/" + std::to_string(r.delay) + "/" + std::to_string(r.dispatched_at);
  };
  std::map<std::string, std::string> before;
  for (const char* name : {"fresh.bin", "fresh.bin.qvs", "tagged.bin", "touched.bin"}) before[name] = record_of(name);
  auto check_asked = [&](const std::string& name) { return record_of(name) != before[name]; };

  // A file new to this side: the suffix file takes the name.
  entry_test::PlainEntry fresh;
  fresh.path = {"fresh.bin"};
  fresh.time = 1900000000;
  fresh.mtime = kNewTime;
  fresh.size = 7000;
  fresh.pieces = 1;
  fresh.perm = 0644;
  d.h.FromPeer(d.c, {fresh});
  write_file(d.P("fresh.bin.qvs"), make_bytes(7000, 9));
  d.Complete(d.Perform("fresh.bin", TorrentFile::kTypeSuffix));
  d.h.Flush();
  EXPECT_TRUE(d.Downloaded("fresh.bin"));
  EXPECT_EQ(read_file(d.P("fresh.bin")), make_bytes(7000, 9));
  EXPECT_FALSE(check_asked("fresh.bin"));
  EXPECT_FALSE(check_asked("fresh.bin.qvs"));

  // The new version keeps the stream of the file it replaces.
  ASSERT_EQ(lsetxattr(d.P("tagged.bin").c_str(), ("user." + tags).c_str(), "red", 3, 0), 0);
  write_file(d.Temp("tagged.bin"), tagged.new_bytes);
  d.Complete(d.Perform("tagged.bin", TorrentFile::kTypeNewFile));
  EXPECT_TRUE(d.Downloaded("tagged.bin"));
  EXPECT_EQ(d.h.folder.CountOf("added tagged.bin/" + tags), 1);
  EXPECT_FALSE(check_asked("tagged.bin"));

  write_file(d.P("touched.bin.qvs"), touched.new_bytes);
  g_touch_path = d.P("touched.bin");
  g_touch_bytes = "written by someone else";
  SetPostDownloadFaultForTest(touch_after_rename);
  d.Complete(d.Perform("touched.bin", TorrentFile::kTypeSuffix));
  SetPostDownloadFaultForTest(nullptr);
  g_touch_path.clear();
  EXPECT_EQ(read_file(d.P("touched.bin")), g_touch_bytes);
  EXPECT_TRUE(check_asked("touched.bin"));
}

// Holds a lock on a file from another process until destroyed.
class LockHolder {
 public:
  LockHolder(const std::string& path, bool use_flock) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      bool ok = fd >= 0;
      if (ok && use_flock) ok = flock(fd, LOCK_EX) == 0;
      if (ok && !use_flock) {
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        ok = fcntl(fd, F_SETLK, &l) == 0;
      }
      char c = ok ? '1' : '0';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = '0';
    locked_ = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  ~LockHolder() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(PostDownload, ALockedOrEditedFileIsLeftAloneAndTheCompletionReportsFalse) {
  entry_test::ThisDevice device;
  Downloads d;
  std::vector<Versions> files = {suffix_case("flock.bin"), suffix_case("fcntl.bin"), patch_case("flock_patch.bin"),
                                 suffix_case("edited.bin"), patch_case("edited_patch.bin")};
  d.Prepare(files);
  LogCapture log;
  struct Row {
    const Versions& v;
    int type;
    int lock;  // 0 none, 1 flock, 2 fcntl
    const char* line;
    // What the folder is told of the failure (null: nothing, the change
    // brings a new version).
    const char* told;
  };
  const std::vector<Row> rows = {
      {files[0], TorrentFile::kTypeNewFile, 1, "[ApplyNewFileVersionJob] can't lock file",
       "ApplyNewFileVersionJob: Resource temporarily unavailable"},
      {files[1], TorrentFile::kTypeNewFile, 2, "[ApplyNewFileVersionJob] can't lock file",
       "ApplyNewFileVersionJob: Resource temporarily unavailable"},
      {files[2], TorrentFile::kTypePartFile, 2, "[FixPartFileJob] can't lock file",
       "FixPartFileJob: Resource temporarily unavailable"},
      {files[3], TorrentFile::kTypeNewFile, 0, "changed while downloading, aborting rename .SyncTemp", nullptr},
      {files[4], TorrentFile::kTypePartFile, 0, "changed while downloading, aborting patch", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v.name);
    std::string on_disk = r.v.old_bytes;
    if (r.type == TorrentFile::kTypePartFile)
      d.WritePart(r.v);
    else
      write_file(d.Temp(r.v.name), r.v.new_bytes);
    if (r.lock == 0) {
      // Edited after the download began: same size, another time.
      on_disk[0] = static_cast<char>(on_disk[0] ^ 1);
      write_file(d.P(r.v.name), on_disk);
    }
    std::unique_ptr<LockHolder> holder;
    if (r.lock != 0) {
      holder = std::make_unique<LockHolder>(d.P(r.v.name), r.lock == 1);
      ASSERT_TRUE(holder->locked());
    }
    auto job = d.Perform(r.v.name, r.type);
    holder.reset();
    EXPECT_FALSE(job->IsApplied());
    EXPECT_EQ(read_file(d.P(r.v.name)), on_disk);
    if (r.type == TorrentFile::kTypeNewFile) {
      EXPECT_EQ(read_file(d.Temp(r.v.name)), r.v.new_bytes);
    } else {
      EXPECT_TRUE(file_exists(d.Part(r.v.name)));
      EXPECT_FALSE(file_exists(d.Temp(r.v.name)));
    }
    EXPECT_FALSE(file_exists(d.Old(r.v.name)));
    EXPECT_EQ(log.Count(r.line + std::string(" ") + "\"" + d.P(r.v.name) + "\"") +
                  log.Count("file \"" + d.P(r.v.name) + "\" " + r.line),
              1);
    d.Complete(std::move(job));
    EXPECT_FALSE(d.Downloaded(r.v.name));
    EXPECT_EQ(log.Count("Finished post-download-work for entry \"" + d.P(r.v.name) + "\", result: 0"), 1);
    const std::string told = "failed " + r.v.name + ": ";
    int calls = 0;
    for (const std::string& call : d.h.folder.Calls()) calls += call.rfind(told, 0) == 0;
    EXPECT_EQ(calls, r.told ? 1 : 0);
    if (r.told) {
      EXPECT_EQ(d.h.folder.CountOf(told + r.told), 1);
    }
  }
}

// What the fault hook sees: the run's plan and what it found at each step.
struct FaultRun {
  int fail_at = 0;  // the call that fails (0: none)
  bool no_exchange = false;
  bool no_links = false;
  int calls = 0;
  std::string failed_step;
  std::string final_path, old_path, old_bytes, new_bytes;
  std::vector<std::string> problems;
};
FaultRun g_run;

int fault_hook(const char* step, const qstring& path) {
  FaultRun& r = g_run;
  r.calls++;
  const std::string at = read_file(r.final_path, "<missing>");
  const bool whole = at == r.old_bytes || at == r.new_bytes;
  // Only the last resort of a file system without swaps and second names
  // leaves the name empty between two renames, with the old version safe
  // under the old path.
  const bool renaming = r.no_links && at == "<missing>" && read_file(r.old_path) == r.old_bytes;
  if (!whole && !renaming)
    r.problems.push_back(std::string("before ") + step + " " + path.c_str() + ": the file is " +
                         (at == "<missing>" ? "missing" : "neither version"));
  if (r.no_exchange && strcmp(step, "exchange") == 0) return ENOTSUP;
  if (r.no_links && strcmp(step, "link") == 0) return EPERM;
  if (r.calls != r.fail_at) return 0;
  r.failed_step = step;
  return EIO;
}

struct Variant {
  const char* name;
  int type;
  bool large;
  bool no_exchange;
  bool no_links;
};

TEST(PostDownload, EveryFailingStepLeavesTheOldOrTheNewVersionInPlace) {
  entry_test::ThisDevice device;
  const std::vector<Variant> variants = {
      {"new file, swapped", TorrentFile::kTypeNewFile, false, false, false},
      {"new file, linked", TorrentFile::kTypeNewFile, false, true, false},
      {"new file, renamed", TorrentFile::kTypeNewFile, false, true, true},
      {"suffix over the previous version", TorrentFile::kTypeSuffix, false, false, false},
      {"patch of a small file", TorrentFile::kTypePartFile, false, false, false},
      {"patch of a large file", TorrentFile::kTypePartFile, true, false, false},
      {"patch of a large file, linked", TorrentFile::kTypePartFile, true, true, false},
  };
  Downloads d;
  SetPostDownloadFaultForTest(fault_hook);
  int n = 0;
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    g_settings.max_file_size_for_versioning = variant.large ? 0 : 1000;
    auto make = [&] {
      const std::string name = "f" + std::to_string(n++);
      return variant.type == TorrentFile::kTypePartFile ? patch_case(name) : suffix_case(name);
    };
    // Runs the job with the `fail_at`th disk step failing (0: none); the
    // number of steps it took.
    auto run = [&](const Versions& v, int fail_at) {
      SCOPED_TRACE("failing step " + std::to_string(fail_at));
      if (variant.type == TorrentFile::kTypePartFile)
        d.WritePart(v);
      else if (variant.type == TorrentFile::kTypeSuffix)
        write_file(d.P(v.name + ".qvs"), v.new_bytes);
      else
        write_file(d.Temp(v.name), v.new_bytes);
      g_run = FaultRun();
      g_run.fail_at = fail_at;
      g_run.no_exchange = variant.no_exchange;
      g_run.no_links = variant.no_links;
      g_run.final_path = d.P(v.name);
      g_run.old_path = d.Old(v.name);
      g_run.old_bytes = v.old_bytes;
      g_run.new_bytes = v.new_bytes;
      auto job = d.Perform(v.name, variant.type);
      const int steps = g_run.calls;
      const std::string failed = g_run.failed_step;
      for (const std::string& p : g_run.problems) ADD_FAILURE() << p;
      const bool applied = job->IsApplied();
      EXPECT_EQ(read_file(d.P(v.name)), applied ? v.new_bytes : v.old_bytes);
      if (fail_at == 0) {
        EXPECT_TRUE(applied);
      }
      if (!applied) {
        // Nothing half-made is left where a later set-up would take it: a
        // copy in the temporary file is the whole new version or is gone.
        if (file_exists(d.Temp(v.name))) {
          EXPECT_EQ(read_file(d.Temp(v.name)), v.new_bytes);
        }
        EXPECT_FALSE(file_exists(d.Old(v.name)));
      }
      if (applied && !variant.large) {
        EXPECT_EQ(read_file(d.Old(v.name)), v.old_bytes);
      }
      // A previous version that could not be deleted stays whole beside it.
      if (applied && variant.large && failed != "delete") {
        EXPECT_FALSE(file_exists(d.Old(v.name)));
      }
      if (applied && variant.large && failed == "delete" && file_exists(d.Old(v.name))) {
        EXPECT_TRUE(read_file(d.Old(v.name)) == v.old_bytes);
      }
      d.Complete(std::move(job));
      EXPECT_EQ(d.Downloaded(v.name), applied);
      // A job stopped by a step tells the folder the step's error; one that
      // got its file in place tells of no failure.
      const char* job_name = variant.type == TorrentFile::kTypePartFile ? "FixPartFileJob"
                             : variant.type == TorrentFile::kTypeSuffix ? "FixSuffixOnFileJob"
                                                                        : "ApplyNewFileVersionJob";
      EXPECT_EQ(d.h.folder.CountOf("failed " + v.name + ": " + job_name + ": Input/output error"), applied ? 0 : 1);
      return steps;
    };
    // A clean run counts the steps; then each one fails in turn, the files
    // for all of them indexed together.
    const Versions clean = make();
    d.Prepare({clean});
    const int steps = run(clean, 0);
    EXPECT_GE(steps, 3);
    std::vector<Versions> failing;
    for (int i = 0; i < steps; i++) failing.push_back(make());
    d.Prepare(failing);
    for (int i = 0; i < steps; i++) run(failing[static_cast<size_t>(i)], i + 1);
  }
  g_settings.max_file_size_for_versioning = 1000;
}

}  // namespace
