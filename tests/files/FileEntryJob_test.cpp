// Remote entries applied to a real folder by a files controller: one table
// of the cases that matter (new objects, a folder replacing a file,
// deletions that meet edited files, content already there, indexed or not,
// ignored paths, a parent in error and its retry), the hostile ones (links
// and files that would lead outside the folder, stream names outside the
// user namespace) and a pipe in the way. After each case the folder's surroundings are
// checked: nothing was written outside the folder.
#include "files/FileEntryJob.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "files/FilesAvailability.h"
#include "files/SyncDb.h"
#include "files/SyncTrashFolder.h"
#include "foundation/SockAddr.h"
#include "runtime/ScheduledTask.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/managed_stand_in_key.h"
#include "tests/files/controller_support.h"
#include "tests/files/faulty_vfs_support.h"
#include "transfer/SyncFileInfo.h"

using controller_test::database_as_of_now;
using controller_test::DatabaseFiles;
using controller_test::eventually;
using controller_test::Harness;
using controller_test::put_back;
using entry_test::PlainEntry;

namespace {

// A peer's entry as the merge hands it over.
std::unique_ptr<SyncFileEntry> remote(Harness& h, PlainEntry spec,
                                      const std::function<void(BencEntity& main)>& edit = nullptr) {
  BencEntity outer = spec.Dict();
  if (edit) edit(*outer.find("main"));
  auto e = std::make_unique<SyncFileEntry>(*h.key, qstring(h.root.c_str()), outer, false);
  EXPECT_NE(e->GetState(), SyncFileEntry::kInvalid) << spec.path.back();
  return e;
}

PlainEntry folder(const std::string& path, int state = SyncFileEntry::kCreated) {
  PlainEntry p;
  p.path.clear();
  for (const qstring& n : PathVector(qstring(path.c_str())).tokens) p.path.push_back(n.c_str());
  p.type = SyncFileEntry::kFolder;
  p.state = state;
  p.time = 1900000000;
  return p;
}
// The form carries an empty file as a file of size 0.
PlainEntry typed(const std::string& path, int type, int state = SyncFileEntry::kCreated) {
  PlainEntry p = folder(path, state);
  p.type = type == SyncFileEntry::kEmpty ? SyncFileEntry::kFile : type;
  if (type == SyncFileEntry::kEmpty) p.size = 0;
  return p;
}

// The settings the remote half reads, at their defaults for the test; a
// case may turn placeholders on.
struct Settings {
  Settings()
      : archive(g_settings.use_synctrash_folder),
        interval(g_settings.sync_fix_fs_errors_interval),
        placeholders(g_settings.enable_placeholders) {
    g_settings.use_synctrash_folder = true;
    g_settings.sync_fix_fs_errors_interval = 30;
  }
  ~Settings() {
    g_settings.use_synctrash_folder = archive;
    g_settings.sync_fix_fs_errors_interval = interval;
    g_settings.enable_placeholders = placeholders;
  }
  bool archive;
  int32_t interval;
  bool placeholders;
};

void set_link(BencEntity& main, const std::string& target) {
  main.erase("link");
  main.set_string("link", target.data(), int64_t(target.size()));
}

struct Case {
  Harness& h;
  SyncFilesController* c;
  LogCapture& log;
  std::string outside;

  std::string P(const std::string& rel) const { return h.Path(rel); }
  // Local files become entries first (the watcher's batch handed over).
  void Index(const std::vector<std::string>& added) {
    h.Flush();
    std::vector<std::string> calls;
    for (const std::string& a : added) calls.push_back("added " + a);
    ASSERT_TRUE(h.folder.WaitFor(calls));
    h.Idle(c);
  }
  void Apply(std::vector<std::unique_ptr<SyncFileEntry>> entries) {
    {
      CoreLock lock;
      c->OnFilesFromRemote(entries, 0, SockAddr());
    }
    h.Idle(c);
  }
  SyncFileEntry* Entry(const char* path) const { return c->GetEntryByPath(path); }
  bool Flagged(const char* path) const {
    CoreLock lock;
    SyncFileEntry* e = Entry(path);
    return e && e->HasFlag(SyncFileEntry::kFsError);
  }
  mode_t Kind(const std::string& rel) const {
    struct stat st;
    return lstat(P(rel).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  }
  std::string Archived(const std::string& rel) const { return read_file(P(".sync/Archive/" + rel), "<none>"); }
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Each path's entry in the controller's database now (what a restart would
// load), read through the controller's own connection.
std::map<std::string, SyncFileEntry> stored_entries(Case& t) {
  std::map<std::string, SyncFileEntry> out;
  CoreLock lock;
  SyncDb* db = t.c->GetDatabase();
  if (!db) return out;
  for (SyncDb::RowIterator it = db->ForEachFile(); !it.AtEnd(); it.Next()) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!it.GetBlob(0, &bytes, &length)) continue;
    SyncFileEntry e;
    uint8_t plain[20], encrypted[20];
    bool has_plain = false, has_encrypted = false;
    if (SyncFileEntry::Construct(e, bytes, length, *t.h.key, false, plain, &has_plain, encrypted, &has_encrypted))
      out.emplace(e.GetPathVector().join().c_str(), e);
  }
  return out;
}

std::map<std::string, int> stored_states(Case& t) {
  std::map<std::string, int> out;
  for (const auto& [path, e] : stored_entries(t)) out[path] = e.GetState();
  return out;
}

struct Row {
  const char* name;
  std::function<void(Case&)> run;
};

// Objects a case holds at its path before a peer's version arrives.
using MakeObject = void (*)(const std::string& path);
void make_file(const std::string& path) { write_file(path, "held here"); }
void make_empty(const std::string& path) { write_file(path, ""); }
void make_link(const std::string& path) { ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); }
void make_folder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }

// The disk work's step named `step` fails with `fault` (0: no step fails)
// while one lives; with a `name`, only at a path of that name (a
// placeholder's too).
struct FailingStep {
  FailingStep() {
    SetFileEntryJobStepForTest(
        [](const char* s, const qstring& path) { return strcmp(s, step) == 0 && named(path.c_str()) ? fault : 0; });
  }
  ~FailingStep() {
    SetFileEntryJobStepForTest(nullptr);
    name = nullptr;
  }
  static bool named(const char* path) {
    if (!name) return true;
    const char* slash = strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    const size_t n = strlen(name);
    return strncmp(last, name, n) == 0 && (last[n] == '\0' || last[n] == '.');
  }
  static inline const char* step = "";
  static inline int fault = 0;
  static inline const char* name = nullptr;
};

TEST(RemoteEntries, AppliedToAFolder) {
  entry_test::ThisDevice device;
  Settings settings;
  std::vector<Row> rows = {
      {"a new folder, link and empty file",
       [](Case& t) {
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("d")));
         in.push_back(remote(t.h, typed("l", SyncFileEntry::kSymlink), [](BencEntity& m) { set_link(m, "d"); }));
         in.push_back(remote(t.h, typed("e", SyncFileEntry::kEmpty)));
         t.Apply(std::move(in));
         EXPECT_EQ(t.log.Count("got 3 files from remote"), 1);
         EXPECT_EQ(t.Kind("d"), S_IFDIR);
         EXPECT_EQ(t.Kind("l"), S_IFLNK);
         EXPECT_EQ(t.Kind("e"), S_IFREG);
         char target[64] = {};
         EXPECT_EQ(readlink(t.P("l").c_str(), target, sizeof target - 1), 1);
         EXPECT_STREQ(target, "d");
         CoreLock lock;
         for (const char* p : {"d", "l", "e"}) {
           SyncFileEntry* e = t.Entry(p);
           ASSERT_NE(e, nullptr) << p;
           EXPECT_TRUE(e->IsDownloaded()) << p;
           EXPECT_FALSE(e->HasFlag(SyncFileEntry::kFsError)) << p;
         }
       }},
      {"a received version counts as waiting until its job starts",
       [](Case& t) {
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("first")));
         in.push_back(remote(t.h, folder("first/w")));
         auto same = remote(t.h, folder("first/w"));
         PlainEntry changed = folder("first/w");
         changed.time += 1;
         auto other = remote(t.h, changed);
         auto started = remote(t.h, folder("first"));
         {
           CoreLock lock;
           // The first job starts at once; the second, below it, waits.
           t.c->OnFilesFromRemote(in, 0, SockAddr());
           EXPECT_TRUE(t.c->IsRemoteEntryWaiting(*same, 0));
           EXPECT_FALSE(t.c->IsRemoteEntryWaiting(*same, 1)) << "another peer's copy";
           EXPECT_FALSE(t.c->IsRemoteEntryWaiting(*other, 0)) << "another version";
           EXPECT_FALSE(t.c->IsRemoteEntryWaiting(*started, 0)) << "its job already started";
         }
         t.h.Idle(t.c);
         CoreLock lock;
         EXPECT_FALSE(t.c->IsRemoteEntryWaiting(*same, 0));
         EXPECT_EQ(t.c->GetWaitingRemote().Size(), 0u);
         EXPECT_NE(t.Entry("first/w"), nullptr);
       }},
      {"a peer's entry carries none of this device's own flags",
       [](Case& t) {
         // What a peer's dictionary may say about its own copy (read into
         // the entry's local state) must not mark a new entry here.
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("n")));
         in.back()->SetFlag(SyncFileEntry::kInvalidated, true);
         in.back()->SetFlag(SyncFileEntry::kDlFailed, true);
         t.Apply(std::move(in));
         CoreLock lock;
         SyncFileEntry* e = t.Entry("n");
         ASSERT_NE(e, nullptr);
         EXPECT_FALSE(e->HasFlag(SyncFileEntry::kInvalidated));
         EXPECT_FALSE(e->HasFlag(SyncFileEntry::kDlFailed));
       }},
      {"a remote folder where a local file stands",
       [](Case& t) {
         write_file(t.P("x"), "old");
         t.Index({"x"});
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("x")));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("x"), S_IFDIR);
         EXPECT_EQ(t.Archived("x"), "old");
         EXPECT_FALSE(t.Flagged("x"));
       }},
      {"a remote folder where a folder not yet indexed stands",
       [](Case& t) {
         // Made on disk, its event not handed over yet (as after a restart
         // whose database missed it): it is the entry's folder, not a
         // clash that sends the entry to a conflict name.
         ASSERT_EQ(mkdir(t.P("same").c_str(), 0755), 0);
         write_file(t.P("same/inside"), "i");
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("same")));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("same.Conflict"), 0u);
         EXPECT_EQ(read_file(t.P("same/inside")), "i");
         CoreLock lock;
         ASSERT_NE(t.Entry("same"), nullptr);
         EXPECT_EQ(std::string(t.Entry("same")->GetNameOnDisk().c_str()), "same");
         EXPECT_TRUE(t.Entry("same")->IsDownloaded());
       }},
      {"what a remote entry made on disk is in the database at once",
       [](Case& t) {
         // The first change of the test is written at once anyway (the
         // batches' clock starts there); the next ones come within the 5
         // seconds in which a batch would wait.
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("first")));
         t.Apply(std::move(in));
         write_file(t.P("kept"), "k");
         t.Index({"kept"});
         in.clear();
         in.push_back(remote(t.h, typed("made", SyncFileEntry::kEmpty)));
         in.push_back(remote(t.h, typed("kept", SyncFileEntry::kFile, SyncFileEntry::kDeleted)));
         t.Apply(std::move(in));
         ASSERT_EQ(t.Kind("made"), S_IFREG);
         ASSERT_EQ(t.Kind("kept"), 0u);
         // A process killed now would load this: had it still the old rows,
         // it would take "made" for a file its user deleted and send that
         // deletion, and bring "kept" back as a file of its own.
         std::map<std::string, int> stored = stored_states(t);
         EXPECT_EQ(stored["made"], SyncFileEntry::kCreated);
         EXPECT_EQ(stored["kept"], SyncFileEntry::kDeleted);
       }},
      {"a remote deletion of a folder holding an unchanged and an edited file",
       [](Case& t) {
         ASSERT_EQ(mkdir(t.P("f").c_str(), 0755), 0);
         write_file(t.P("f/a"), "aaa");
         write_file(t.P("f/b"), "bbb");
         t.Index({"f", "f/a", "f/b"});
         // Changes the watcher has not handed over yet.
         write_file(t.P("f/b"), "edited");
         write_file(t.P("f/unknown"), "u");
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("f", SyncFileEntry::kDeleted)));
         in.push_back(remote(t.h, typed("f/a", SyncFileEntry::kFile, SyncFileEntry::kDeleted)));
         in.push_back(remote(t.h, typed("f/b", SyncFileEntry::kFile, SyncFileEntry::kDeleted)));
         t.Apply(std::move(in));
         EXPECT_EQ(read_file(t.P("f/b")), "edited");
         EXPECT_EQ(t.Archived("f/a"), "aaa");
         EXPECT_EQ(t.Archived("f/unknown"), "u");
         EXPECT_FALSE(file_exists(t.P("f/a")));
         EXPECT_EQ(t.log.Count("won't move file \"" + t.P("f/b") + "\" to trash, current info differs from expected"),
                   1);
         EXPECT_FALSE(t.Flagged("f"));
         EXPECT_FALSE(t.Flagged("f/b"));
       }},
      {"a remote deletion of an edited file",
       [](Case& t) {
         write_file(t.P("g"), "ggg");
         t.Index({"g"});
         write_file(t.P("g"), "changed since");
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("g", SyncFileEntry::kFile, SyncFileEntry::kDeleted)));
         t.Apply(std::move(in));
         EXPECT_EQ(read_file(t.P("g")), "changed since");
         EXPECT_EQ(t.log.Count("cancelled job for path \"" + t.P("g") + "\" - entry was updated"), 1);
         EXPECT_FALSE(t.Flagged("g"));
       }},
      {"a version the tree holds, sent again, only tells what the peer holds of it",
       [](Case& t) {
         // Applied again it would reset this side's pieces, every peer's
         // record of the entry and a download under way.
         write_file(t.P("held.txt"), "held content");
         t.Index({"held.txt"});
         BencEntity outer;
         int32_t index = -1;
         {
           CoreLock lock;
           SyncFileEntry* e = t.Entry("held.txt");
           outer.init_dict();
           e->SerializeSigned(outer, false, *t.h.key);
           index = e->GetAvailabilityIndex();
           t.c->GetAvailability().SetPeerPieces(1, EntryPieces::Of(*e), 1, nullptr, 0);
         }
         outer.erase("have");
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(std::make_unique<SyncFileEntry>(*t.h.key, qstring(t.h.root.c_str()), outer, false));
         t.Apply(std::move(in));
         EXPECT_EQ(t.log.Count("is the version held here, taking the peer's pieces only"), 1);
         EXPECT_EQ(t.log.Count("writing new attributes to file"), 0);
         CoreLock lock;
         SyncFileEntry* e = t.Entry("held.txt");
         EXPECT_TRUE(e->IsDownloaded());
         EXPECT_EQ(e->GetHaveCount(), e->GetPieceCount());
         const EntryAvailability* sender = t.c->GetAvailability().GetRecord(0, index);
         ASSERT_NE(sender, nullptr);
         EXPECT_EQ(sender->have_count, 0);
         const EntryAvailability* other = t.c->GetAvailability().GetRecord(1, index);
         ASSERT_NE(other, nullptr);
         EXPECT_EQ(other->have_count, 1);
       }},
      {"content already on disk only gets the attributes",
       [](Case& t) {
         write_file(t.P("same.txt"), "same content");
         t.Index({"same.txt"});
         BencEntity outer;
         {
           CoreLock lock;
           outer.init_dict();
           t.Entry("same.txt")->SerializeSigned(outer, false, *t.h.key);
         }
         BencEntity* m = outer.find("main");
         int64_t time = m->get_int64("time");
         m->erase("time");
         m->set_int64("time", time + 10);
         m->erase("mtime");
         m->set_int64("mtime", 1500000000);
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(std::make_unique<SyncFileEntry>(*t.h.key, qstring(t.h.root.c_str()), outer, false));
         t.Apply(std::move(in));
         struct stat st;
         ASSERT_EQ(stat(t.P("same.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mtime, 1500000000);
         EXPECT_EQ(read_file(t.P("same.txt")), "same content");
         EXPECT_EQ(t.log.Count("writing new attributes to file"), 1);
         CoreLock lock;
         EXPECT_TRUE(t.Entry("same.txt")->IsDownloaded());
       }},
      {"files the tree does not know yet: the version's content is kept, other content is no version",
       [](Case& t) {
         const std::string content(100000, 'c');
         write_file(t.P("src.bin"), content);
         t.Index({"src.bin"});
         BencEntity outer;
         {
           CoreLock lock;
           outer.init_dict();
           t.Entry("src.bin")->SerializeSigned(outer, false, *t.h.key);
         }
         // Changes the watcher has not handed over yet: a folder added again
         // over its old files, a copy of the content made by the user.
         write_file(t.P("same.bin"), content);
         write_file(t.P("other.bin"), std::string(content.size(), 'o'));
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         for (const char* name : {"same.bin", "other.bin"}) {
           BencEntity* m = outer.find("main");
           m->erase("path");
           m->set_list("path")->list_append_string(name);
           in.push_back(std::make_unique<SyncFileEntry>(*t.h.key, qstring(t.h.root.c_str()), outer, false));
         }
         t.Apply(std::move(in));
         EXPECT_EQ(read_file(t.P("same.bin")), content);
         EXPECT_EQ(read_file(t.P("other.bin")), std::string(content.size(), 'o'));
         EXPECT_EQ(t.log.Count("already holds the content of the version"), 1);
         CoreLock lock;
         SyncFileEntry* same = t.Entry("same.bin");
         SyncFileEntry* other = t.Entry("other.bin");
         ASSERT_TRUE(same && other);
         EXPECT_TRUE(same->IsDownloaded());
         EXPECT_EQ(same->GetStoredNameOnDisk(), nullptr);
         EXPECT_FALSE(other->IsDownloaded());
         ASSERT_NE(other->GetStoredNameOnDisk(), nullptr);
         EXPECT_STREQ(other->GetStoredNameOnDisk(), "other.Conflict.bin");
       }},
      {"an ignored path is stored and never reaches the disk",
       [](Case& t) {
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("notes.txt~", SyncFileEntry::kEmpty)));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("notes.txt~"), 0u);
         CoreLock lock;
         ASSERT_NE(t.Entry("notes.txt~"), nullptr);
         EXPECT_TRUE(t.Entry("notes.txt~")->HasFlag(SyncFileEntry::kIgnored));
       }},
      {"a parent in error holds its child back until it clears",
       [](Case& t) {
         ASSERT_EQ(mkdir(t.P("p").c_str(), 0755), 0);
         t.Index({"p"});
         {
           CoreLock lock;
           t.Entry("p")->SetFlag(SyncFileEntry::kFsError, true);
         }
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("p/q", SyncFileEntry::kEmpty)));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("p/q"), 0u);
         EXPECT_TRUE(t.Flagged("p/q"));
         EXPECT_EQ(t.log.Count("won't perform job for entry \"p/q\" - parent has fs error"), 1);
         {
           CoreLock lock;
           ScheduledTask* task = t.c->GetFixTask();
           ASSERT_NE(task, nullptr);
           EXPECT_TRUE(task->is_scheduled());
           EXPECT_EQ(task->reason(), qstring(("file operation failed for entry \"" + t.P("p/q") + "\"").c_str()));
           // The error clears; the task's run applies the entry.
           t.Entry("p")->SetFlag(SyncFileEntry::kFsError, false);
           t.c->OnFixFSErrors();
         }
         t.h.Idle(t.c);
         EXPECT_EQ(t.Kind("p/q"), S_IFREG);
         EXPECT_FALSE(t.Flagged("p/q"));
       }},
      {"a link to a folder outside, then an entry below it",
       [](Case& t) {
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("l", SyncFileEntry::kSymlink), [&](BencEntity& m) { set_link(m, t.outside); }));
         in.push_back(remote(t.h, typed("l/x", SyncFileEntry::kEmpty)));
         in.push_back(remote(t.h, folder("l/sub")));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("l"), S_IFLNK);
         EXPECT_EQ(t.log.Count("remote entry \"l/x\" refused: its parent is a symlink"), 1);
         EXPECT_EQ(t.log.Count("remote entry \"l/sub\" refused: its parent is a symlink"), 1);
         CoreLock lock;
         EXPECT_EQ(t.Entry("l/x"), nullptr);
       }},
      {"an entry below a file",
       [](Case& t) {
         write_file(t.P("f.txt"), "file");
         t.Index({"f.txt"});
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("f.txt/y", SyncFileEntry::kEmpty)));
         t.Apply(std::move(in));
         EXPECT_EQ(t.log.Count("remote entry \"f.txt/y\" refused: its parent is a file"), 1);
         CoreLock lock;
         EXPECT_EQ(t.Entry("f.txt/y"), nullptr);
       }},
      {"a link planted where the tree has a folder",
       [](Case& t) {
         ASSERT_EQ(mkdir(t.P("pl").c_str(), 0755), 0);
         t.Index({"pl"});
         ASSERT_EQ(rmdir(t.P("pl").c_str()), 0);
         ASSERT_EQ(symlink(t.outside.c_str(), t.P("pl").c_str()), 0);
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("pl/z", SyncFileEntry::kEmpty)));
         in.push_back(remote(t.h, folder("pl/dir")));
         t.Apply(std::move(in));
         EXPECT_TRUE(t.Flagged("pl/z"));
         EXPECT_TRUE(t.Flagged("pl/dir"));
       }},
      {"streams named outside the user namespace",
       [](Case& t) {
         write_file(t.P("s.txt"), "host");
         t.Index({"s.txt"});
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         for (const char* name : {"system.posix_acl_access", "security.selinux", "trusted.x"}) {
           PlainEntry s = typed("s.txt", SyncFileEntry::kStream);
           s.path.push_back(name);
           s.size = 10;
           s.pieces = 1;
           in.push_back(remote(t.h, s));
         }
         t.Apply(std::move(in));
         CoreLock lock;
         SyncFileEntry* acl = t.Entry("s.txt/system.posix_acl_access");
         ASSERT_NE(acl, nullptr);
         EXPECT_TRUE(acl->HasFlag(SyncFileEntry::kIgnored));
         // A name holding "/" makes no entry at all.
         PlainEntry bad = typed("s.txt", SyncFileEntry::kStream);
         bad.path.push_back("user.a/b");
         BencEntity dict = bad.Dict();
         SyncFileEntry refused(*t.h.key, qstring(t.h.root.c_str()), dict, false);
         EXPECT_EQ(refused.GetState(), SyncFileEntry::kInvalid);
       }},
      {"a pipe at the path of a remote file",
       [](Case& t) {
         ASSERT_EQ(mkfifo(t.P("fifo").c_str(), 0644), 0);
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, typed("fifo", SyncFileEntry::kFile)));
         // A sibling applied in the same batch is made all the same.
         in.push_back(remote(t.h, folder("beside")));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("beside"), S_IFDIR);
         EXPECT_EQ(t.Kind("fifo"), S_IFIFO);
         EXPECT_TRUE(t.Flagged("fifo"));
         EXPECT_EQ(t.log.Count("is neither a file, a folder nor a link"), 1);
         // The controller goes on with the next entry.
         in.clear();
         in.push_back(remote(t.h, folder("after")));
         t.Apply(std::move(in));
         EXPECT_EQ(t.Kind("after"), S_IFDIR);
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    std::string outside = h.dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, outside};
    row.run(t);
    // Nothing was written outside the folder, and no attribute outside the
    // user namespace was set on anything in it.
    EXPECT_EQ(h.dir.names().size(), 3u);
    EXPECT_TRUE(names_in(outside).empty());
    std::vector<char> names(4096);
    for (const char* rel : {"", "s.txt", "f.txt", "x"}) {
      std::string p = std::string(rel).empty() ? h.root : h.Path(rel);
      ssize_t n = llistxattr(p.c_str(), names.data(), names.size());
      for (ssize_t i = 0; n > 0 && i < n; i += ssize_t(strlen(names.data() + i)) + 1) {
        std::string name(names.data() + i);
        EXPECT_TRUE(name.rfind("user.", 0) == 0 || name.rfind("security.selinux", 0) == 0) << p << " " << name;
      }
    }
  }
}

// A file being downloaded here when its entry comes again: the pieces it
// has are in the download's own file (the suffix file at the placeholder's
// name for a file new here, the part file beside an older version), not a
// file of the user's. The same content under a newer version (its source
// indexed it again after a restart) goes on from those pieces; other
// content starts afresh. Neither sends the daemon's partial file to the
// archive as if it were the user's.
TEST(RemoteEntries, ADownloadUnderWayKeepsItsPiecesOrDropsThem) {
  entry_test::ThisDevice device;
  Settings settings;
  auto version = [](int64_t otime, uint8_t hash) {
    PlainEntry p;
    p.path = {"big.bin"};
    p.size = 100000;  // four pieces of 32 KiB
    p.pieces = 4;
    p.otime = otime;
    p.hash = hash;
    return p;
  };
  struct Row {
    const char* name;
    bool older_version_here;  // the download patches a file that is here
    PlainEntry next;
    bool keeps;
  } rows[] = {
      {"a new file, the same content under a newer owner time", false, version(8, 0x5C), true},
      {"a new file, other content", false, version(8, 0x5D), false},
      {"an older version here, the same content under a newer owner time", true, version(8, 0x5C), true},
  };
  const std::string partial(40000, 'p');
  const uint8_t have[4] = {0xC0, 0, 0, 0};
  auto run = [&](const Row& row) {
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    if (row.older_version_here) {
      write_file(t.P("big.bin"), "the version this device had");
      t.Index({"big.bin"});
    }
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(remote(h, version(7, 0x5C)));
    t.Apply(std::move(in));
    // The download has written two pieces and recorded them.
    std::string partial_path;
    {
      CoreLock lock;
      SyncFileEntry* e = t.Entry("big.bin");
      ASSERT_NE(e, nullptr);
      ASSERT_FALSE(e->IsDownloaded());
      partial_path = (row.older_version_here ? e->GetPartPath() : e->GetPlaceholderFilePath()).c_str();
      ASSERT_TRUE(e->UpdateHavePieces(2, have, sizeof have));
    }
    write_file(partial_path, partial);

    in.clear();
    in.push_back(remote(h, row.next));
    t.Apply(std::move(in));
    std::vector<std::string> archived = names_in(t.P(".sync/Archive"));
    EXPECT_TRUE(archived.empty()) << archived.front();
    if (row.older_version_here) {
      EXPECT_EQ(read_file(t.P("big.bin")), "the version this device had");
    }
    CoreLock lock;
    SyncFileEntry* e = t.Entry("big.bin");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetOTime(), 8);
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::kFsError));
    if (row.keeps) {
      EXPECT_TRUE(read_file(partial_path, "<none>") == partial) << "the partial file is gone or changed";
      EXPECT_EQ(e->GetHaveCount(), 2u);
      ASSERT_GE(e->GetHaveBitfield().size(), 1);
      EXPECT_EQ(e->GetHaveBitfield()[0], 0xC0);
    } else {
      EXPECT_FALSE(file_exists(partial_path));
      EXPECT_EQ(e->GetHaveCount(), 0u);
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run(row);
  }
}

// A peer's version takes an object of ours away: a deletion (a file goes
// to the archive), or a version of another type in its place (a folder goes
// to the archive, a link or an empty file is deleted; a file's content
// follows with its download, a folder, link or empty file is made at once).
// The process is killed as the object goes, before or after, and the user
// may remove what is there while it is down. Had the database still held
// the object as this device's, the start-up scan would take its absence for
// the user's removal, timed at the restart, and every peer would delete the
// peer's version (a version newer than that removal, made meanwhile, would
// lose to it); had the restart taken every absence for its own work, an
// object the user removed would be made again, and no removal recorded.
TEST(RemoteEntries, AKillAsAnObjectGoesKeepsWhoseChangeItWas) {
  entry_test::ThisDevice device;
  Settings settings;
  using Make = MakeObject;
  const Make empty = make_empty, link = make_link, folder = make_folder, file = make_file;
  constexpr int kDeletion = -1;
  struct Row {
    const char* name;
    Make ours;  // the object held here, indexed
    int peers;  // the type of the peer's version, or its deletion
    bool gone;  // the kill comes once the disk work is done (else its step fails)
    bool user_removes;
  } rows[] = {
      {"an empty file makes way for a file, killed before it went", empty, SyncFileEntry::kFile, false, false},
      {"an empty file makes way for a file, killed once it went", empty, SyncFileEntry::kFile, true, false},
      {"a link makes way for a file, killed before it went", link, SyncFileEntry::kFile, false, false},
      {"a link makes way for a file, killed once it went", link, SyncFileEntry::kFile, true, false},
      {"a folder makes way for a file, killed before it went", folder, SyncFileEntry::kFile, false, false},
      {"a folder makes way for a file, killed once it went", folder, SyncFileEntry::kFile, true, false},
      {"a link makes way for a folder, killed once it was made", link, SyncFileEntry::kFolder, true, false},
      {"an empty file makes way for a folder, which the user removes", empty, SyncFileEntry::kFolder, true, true},
      {"a folder makes way for a link, which the user removes", folder, SyncFileEntry::kSymlink, true, true},
      {"a link makes way for an empty file, which the user removes", link, SyncFileEntry::kEmpty, true, true},
      {"an empty file the user removes before a folder takes its place", empty, SyncFileEntry::kFolder, false, true},
      {"a peer deletes a file, killed before it went to the archive", file, kDeletion, false, false},
      {"a peer deletes a file, killed once it went to the archive", file, kDeletion, true, false},
  };
  // What the kill leaves: the database's files as the object is about to go
  // (nothing is stored until the job's completion), and the object itself
  // when the kill comes before its removal (the step then fails).
  static SyncFilesController* killed;
  static DatabaseFiles at_kill;
  static int removal;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    row.ours(t.P("f"));
    t.Index({"f"});
    {
      CoreLock lock;
      c->SaveChangedEntries(true);
    }
    killed = c.get();
    at_kill.clear();
    removal = row.gone ? 0 : EIO;
    SetFileEntryJobStepForTest([](const char* step, const qstring&) {
      CoreLock lock;
      if (strcmp(step, "remove") != 0 && strcmp(step, "archive") != 0) return 0;
      if (at_kill.empty()) at_kill = database_as_of_now(killed);
      return removal;
    });
    PlainEntry peers = typed("f", row.peers == kDeletion ? SyncFileEntry::kFile : row.peers,
                             row.peers == kDeletion ? SyncFileEntry::kDeleted : SyncFileEntry::kCreated);
    if (row.peers == SyncFileEntry::kFile) {
      peers.size = 100000;  // four pieces of 32 KiB, not here yet
      peers.pieces = 4;
    }
    peers.otime = 9;
    peers.time = 1700000123;
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(remote(h, peers));
    t.Apply(std::move(in));
    SetFileEntryJobStepForTest(nullptr);
    ASSERT_FALSE(at_kill.empty()) << log.Text();

    BencEntity saved = h.SavedSettings(c.get());
    h.Drop(c);
    put_back(at_kill);
    if (row.user_removes) {
      std::string path = t.P("f");
      ASSERT_EQ(t.Kind("f") == S_IFDIR ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
    }
    h.folder.Clear();
    auto again = h.Reload(saved);
    again->StartPeriodicScan();
    ASSERT_TRUE(eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
    h.Idle(again.get());
    // The version's disk work runs again, as the retry of entries in error
    // does at start.
    {
      CoreLock lock;
      again->QueueFsErrorEntries();
    }
    h.Idle(again.get());
    if (row.user_removes) {
      // The user's removal, recorded as this device's change.
      EXPECT_TRUE(h.folder.WaitFor({"removed f"}));
      h.Idle(again.get());
      EXPECT_EQ(t.Kind("f"), 0u);
      CoreLock lock;
      SyncFileEntry* e = again->GetEntryByPath("f");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->GetState(), SyncFileEntry::kDeleted);
      EXPECT_TRUE(e->IsOwnedByThisDevice());
      continue;
    }
    EXPECT_EQ(h.folder.CountOf("removed f"), 0);
    EXPECT_EQ(h.folder.CountOf("changed f"), 0);
    CoreLock lock;
    SyncFileEntry* e = again->GetEntryByPath("f");
    ASSERT_NE(e, nullptr);
    // The peer's version, as the peer made it.
    EXPECT_EQ(e->GetOTime(), 9);
    EXPECT_EQ(e->GetTime(), peers.time);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetOwner()), 20), std::string(20, '\xAB'));
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::kFsError));
    if (row.peers == kDeletion) {
      EXPECT_EQ(e->GetState(), SyncFileEntry::kDeleted);
      EXPECT_EQ(t.Kind("f"), 0u);
      EXPECT_EQ(t.Archived("f"), "held here");
    } else if (row.peers == SyncFileEntry::kFile) {
      // The download may begin: nothing stands in its way and nothing on
      // disk counts as changed by the user.
      EXPECT_EQ(e->GetState(), SyncFileEntry::kCreated);
      EXPECT_EQ(e->GetType(), SyncFileEntry::kFile);
      EXPECT_EQ(t.Kind("f"), 0u);
      EXPECT_FALSE(e->IsDownloaded());
      EXPECT_FALSE(e->IsModifiedOnDisk(SyncFileInfo(t.P("f").c_str())));
    } else {
      EXPECT_EQ(e->GetType(), row.peers);
      EXPECT_TRUE(e->IsDownloaded());
      EXPECT_EQ(t.Kind("f"), S_IFDIR);
    }
  }
}

// The versions that take objects of ours away cannot be stored first (the
// disk is full): the objects stay and their entries wait in error; once
// writes work again, the retry does the work. Going on would leave a process
// killed after an object went with the object recorded as its own and
// missing. One version alone, and siblings set up together (stored in one
// transaction).
TEST(RemoteEntries, ObjectsStayWhileTheVersionsReplacingThemCannotBeStored) {
  entry_test::ThisDevice device;
  Settings settings;
  struct Version {
    const char* path;
    int type;
    int state;
    mode_t kind_after;
  };
  const Version folder_in_place = {"f", SyncFileEntry::kFolder, SyncFileEntry::kCreated, S_IFDIR};
  const Version deletion = {"g", SyncFileEntry::kEmpty, SyncFileEntry::kDeleted, 0};
  const std::vector<std::vector<Version>> rows = {{folder_in_place}, {deletion}, {folder_in_place, deletion}};
  for (const std::vector<Version>& row : rows) {
    SCOPED_TRACE(row.size() == 1 ? row[0].path : "both at once");
    FaultyVfs vfs;
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    std::vector<std::string> paths;
    for (const Version& v : row) {
      write_file(t.P(v.path), "");
      paths.push_back(v.path);
    }
    t.Index(paths);
    {
      CoreLock lock;
      c->SaveChangedEntries(true);
    }
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    for (const Version& v : row) in.push_back(remote(h, typed(v.path, v.type, v.state)));
    vfs.FailWrites(SQLITE_IOERR_WRITE);
    t.Apply(std::move(in));
    vfs.FailWrites(0);
    EXPECT_EQ(log.Count("could not be stored before the object on disk goes"), int(row.size())) << log.Text();
    for (const Version& v : row) {
      EXPECT_EQ(t.Kind(v.path), S_IFREG) << v.path;
      EXPECT_TRUE(t.Flagged(v.path)) << v.path;
    }
    {
      CoreLock lock;
      c->QueueFsErrorEntries();
    }
    h.Idle(c.get());
    for (const Version& v : row) {
      EXPECT_EQ(t.Kind(v.path), v.kind_after) << v.path;
      EXPECT_FALSE(t.Flagged(v.path)) << v.path;
      EXPECT_EQ(stored_states(t)[v.path], v.state) << v.path;
    }
  }
}

// A peer's folder, link or empty file cannot be made once the object of
// ours in its place went (a link target longer than this system holds, a
// volume that refuses links, a full disk, a quota), or where nothing stood.
// The entry waits in error as the peer's version with nothing of ours
// recorded at the path: the retry makes the version, or waits again while
// the cause lasts. Had it kept recording the object that went, the look at
// the path would take the absence for the user's removal, owned here and
// timed now, and every device would remove the peer's version. The same
// when the object is made but its time cannot be written: the entry records
// the object made, and the retry writes it again.
TEST(RemoteEntries, AVersionThatCannotBeMadeWaitsAsThePeers) {
  entry_test::ThisDevice device;
  Settings settings;
  using Make = MakeObject;
  const Make file = make_file, empty = make_empty, link = make_link;
  const std::string too_long(5000, 'x');
  struct Row {
    const char* name;
    Make ours;  // the object held here, indexed; null for none
    int peers;  // the type of the peer's version
    std::string target;
    int fault;  // the step's error through the seam; 0 where the make fails by itself
    const char* step = "make";
  } rows[] = {
      {"a link longer than this system holds, in a file's place", file, SyncFileEntry::kSymlink, too_long, 0},
      {"a link longer than this system holds, in an empty file's place", empty, SyncFileEntry::kSymlink, too_long, 0},
      {"a link on a volume that refuses links, in an empty file's place", empty, SyncFileEntry::kSymlink, "elsewhere",
       EPERM},
      {"a folder on a full disk, in a file's place", file, SyncFileEntry::kFolder, "", ENOSPC},
      {"an empty file past the quota, in a link's place", link, SyncFileEntry::kEmpty, "", EDQUOT},
      {"a new link longer than this system holds", nullptr, SyncFileEntry::kSymlink, too_long, 0},
      {"a new link on a volume that refuses links", nullptr, SyncFileEntry::kSymlink, "elsewhere", EPERM},
      {"an empty file whose time cannot be written, in a link's place", link, SyncFileEntry::kEmpty, "", EIO,
       "attributes"},
  };
  FailingStep failing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    if (row.ours) {
      row.ours(t.P("f"));
      t.Index({"f"});
      CoreLock lock;
      c->SaveChangedEntries(true);
    }
    failing.step = row.step;
    failing.fault = row.fault;
    const bool made_first = strcmp(row.step, "make") != 0;
    const mode_t made = row.peers == SyncFileEntry::kFolder    ? S_IFDIR
                        : row.peers == SyncFileEntry::kSymlink ? S_IFLNK
                                                               : S_IFREG;
    PlainEntry peers = typed("f", row.peers);
    peers.link = row.target;
    peers.otime = 9;
    peers.time = 1700000123;
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(remote(h, peers));
    t.Apply(std::move(in));
    // The path is looked at now, as the scanner does once the watcher tells
    // of the job's own changes or a rescan is asked for.
    auto look = [&] {
      {
        CoreLock lock;
        c->OnFsEvent(qstring(t.P("f").c_str()), true);
      }
      h.Idle(c.get());
    };
    auto retry = [&] {
      {
        CoreLock lock;
        c->QueueFsErrorEntries();
      }
      h.Idle(c.get());
      look();
    };
    auto the_peers = [&](SyncFileEntry* e) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->GetState(), SyncFileEntry::kCreated);
      EXPECT_EQ(e->GetType(), row.peers);
      EXPECT_EQ(e->GetOTime(), 9);
      EXPECT_EQ(e->GetTime(), peers.time);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetOwner()), 20), std::string(20, '\xAB'));
    };
    auto waits_as_the_peers = [&](const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(h.folder.CountOf("removed f"), 0);
      EXPECT_EQ(h.folder.CountOf("changed f"), 0);
      EXPECT_EQ(t.Kind("f"), made_first ? made : 0u);
      if (row.ours == file) {
        EXPECT_EQ(t.Archived("f"), "held here");
      }
      {
        CoreLock lock;
        SyncFileEntry* e = c->GetEntryByPath("f");
        the_peers(e);
        EXPECT_TRUE(e && e->HasFlag(SyncFileEntry::kFsError));
      }
      // A restart reads the same: the peer's version, and of the disk only
      // what the run made.
      std::map<std::string, SyncFileEntry> stored = stored_entries(t);
      ASSERT_EQ(stored.count("f"), 1u);
      const SyncFileEntry& f = stored.at("f");
      EXPECT_EQ(f.GetState(), SyncFileEntry::kCreated);
      EXPECT_EQ(f.GetTime(), peers.time);
      EXPECT_EQ(f.GetPlaceholderInfo().type, made_first ? row.peers : 0);
    };
    look();
    waits_as_the_peers("after the first run");
    retry();
    waits_as_the_peers("after the retry");
    if (row.fault == 0) continue;

    // The cause is gone: the next retry makes the version.
    failing.fault = 0;
    retry();
    EXPECT_EQ(t.Kind("f"), made);
    EXPECT_EQ(h.folder.CountOf("removed f"), 0);
    EXPECT_EQ(h.folder.CountOf("changed f"), 0);
    if (row.peers == SyncFileEntry::kEmpty) {
      struct stat st;
      EXPECT_TRUE(lstat(t.P("f").c_str(), &st) == 0 && st.st_mtime == peers.mtime);
    }
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath("f");
    the_peers(e);
    EXPECT_TRUE(e && !e->HasFlag(SyncFileEntry::kFsError));
    EXPECT_TRUE(e && e->IsDownloaded());
  }
}

// What this device cannot do on disk for a peer's version (make its object,
// write its time, remove or archive the object in its place, carry out its
// deletion) reaches the folder with the step and the system's message, so
// that the user sees it; a retry while the cause lasts tells it again. The
// retry that does the work, or a change the user makes at the path, takes
// it off.
TEST(RemoteEntries, AStepThatFailsIsToldWithItsCause) {
  entry_test::ThisDevice device;
  Settings settings;
  constexpr int kDeletion = -1;
  struct Row {
    const char* step;
    MakeObject ours;  // the object held here, indexed; null for none
    int peers;        // the type of the peer's version, or its deletion
    int fault;
    const char* told;
  } rows[] = {
      {"make", nullptr, SyncFileEntry::kSymlink, EPERM, "cannot make the link: Operation not permitted"},
      {"make", make_file, SyncFileEntry::kFolder, ENOSPC, "cannot make the folder: No space left on device"},
      {"attributes", nullptr, SyncFileEntry::kEmpty, EIO, "cannot set the time: Input/output error"},
      {"remove", make_link, SyncFileEntry::kFolder, EACCES, "cannot remove the link: Permission denied"},
      {"archive", make_folder, SyncFileEntry::kSymlink, EBUSY,
       "cannot move the folder to the archive: Device or resource busy"},
      {"archive", make_file, kDeletion, EPERM, "cannot move the file to the archive: Operation not permitted"},
  };
  FailingStep failing;
  for (const Row& row : rows) {
    for (bool user_changes : {false, true}) {
      SCOPED_TRACE(std::string(row.told) + (user_changes ? ", then the user's change" : ", then the retry"));
      Harness h;
      h.Start();
      auto c = h.MakeNew();
      h.Idle(c.get());
      LogCapture log;
      Case t{h, c.get(), log, ""};
      if (row.ours) {
        row.ours(t.P("f"));
        t.Index({"f"});
      }
      failing.step = row.step;
      failing.fault = row.fault;
      PlainEntry peers = typed("f", row.peers == kDeletion ? SyncFileEntry::kFile : row.peers,
                               row.peers == kDeletion ? SyncFileEntry::kDeleted : SyncFileEntry::kCreated);
      if (row.peers == SyncFileEntry::kSymlink) peers.link = "elsewhere";
      peers.otime = 9;
      std::vector<std::unique_ptr<SyncFileEntry>> in;
      in.push_back(remote(h, peers));
      t.Apply(std::move(in));
      auto retry = [&] {
        {
          CoreLock lock;
          c->QueueFsErrorEntries();
        }
        h.Idle(c.get());
      };
      const std::string told = "problem f: " + std::string(row.told);
      EXPECT_EQ(h.folder.CountOf(told), 1) << log.Text();
      retry();
      EXPECT_EQ(h.folder.CountOf(told), 2);
      EXPECT_EQ(h.folder.CountOf("recovered f"), 0);
      EXPECT_TRUE(t.Flagged("f"));

      if (user_changes) {
        // Whatever stands at the path makes way for a file of the user's.
        std::string path = t.P("f");
        if (t.Kind("f") == S_IFDIR) {
          ASSERT_EQ(rmdir(path.c_str()), 0);
        } else if (t.Kind("f") != 0) {
          ASSERT_EQ(unlink(path.c_str()), 0);
        }
        write_file(path, "the user's");
        {
          CoreLock lock;
          c->OnFsEvent(qstring(path.c_str()), true);
        }
      } else {
        failing.fault = 0;
        retry();
      }
      EXPECT_TRUE(h.folder.WaitFor({"recovered f"})) << log.Text();
      h.Idle(c.get());
      EXPECT_EQ(h.folder.CountOf(told), 2);
      EXPECT_FALSE(t.Flagged("f"));
      if (user_changes) {
        EXPECT_EQ(read_file(t.P("f")), "the user's");
      }
    }
  }
}

// The last thing the folder heard of the problem at a path on disk: its
// "problem P: ..." or "recovered P"; "" when nothing.
std::string last_told(Harness& h, const std::string& rel) {
  std::string last;
  for (const std::string& call : h.folder.Calls())
    if (call.rfind("problem " + rel + ": ", 0) == 0 || call == "recovered " + rel) last = call;
  return last;
}

// An access list that lets every user write but the revoked ones.
struct RevokedUsers : FolderAccessCheck {
  bool CheckCertificatesChain(const CertificateChain&) const override { return false; }
  bool HasValidWriteForFile(const SignableEntry& entry) const override {
    return revoked.count(std::string(reinterpret_cast<const char*>(entry.GetUserBytes()), SyncFileEntry::kUserSize)) ==
           0;
  }
  std::set<std::string> revoked;
};

// A peer's version waits in error at d/f, below a folder d of the user's.
// Once nothing waits at d/f any more (the user renamed d, removed it or
// moved it out of the folder, the peer renamed d, or the entry left the
// tree), the last thing the folder hears of d/f is its recovery, and no
// retry lists it again. The user's change leaves the peer's version as this
// device's deletion at d/f, as for a file not yet downloaded there (a
// peer's deletion stays the peer's); a placeholder, which this device does
// not want, moves with d and is tried at its new path, as the peer's rename
// has its version tried there.
TEST(RemoteEntries, AProblemLeavesTheListWithItsPath) {
  entry_test::ThisDevice device;
  Settings settings;
  enum Way { kUserRenames, kUserRemoves, kUserMovesOut, kPeerRenames, kTakenFromTree };
  constexpr int kDeletion = -1;
  struct Row {
    const char* name;
    Way way;
    MakeObject ours;  // held at d/f, indexed; null for none
    int peers;        // the type of the peer's version of d/f, or its deletion
    const char* step;
    int fault;
    const char* told;
    bool placeholders = false;  // a selective folder: the peer's file is a placeholder here
  } rows[] = {
      {"a link, d renamed", kUserRenames, nullptr, SyncFileEntry::kSymlink, "make", EPERM,
       "cannot make the link: Operation not permitted"},
      {"a folder, d renamed", kUserRenames, nullptr, SyncFileEntry::kFolder, "make", ENOSPC,
       "cannot make the folder: No space left on device"},
      {"an empty file, d renamed", kUserRenames, nullptr, SyncFileEntry::kEmpty, "make", EDQUOT,
       "cannot make the empty file: Disk quota exceeded"},
      {"a file behind a link of ours, d renamed", kUserRenames, make_link, SyncFileEntry::kFile, "remove", EACCES,
       "cannot remove the link: Permission denied"},
      {"a deletion, d renamed", kUserRenames, make_file, kDeletion, "archive", EPERM,
       "cannot move the file to the archive: Operation not permitted"},
      {"a placeholder, d renamed", kUserRenames, nullptr, SyncFileEntry::kFile, "make", EPERM,
       "cannot make the placeholder: Operation not permitted", true},
      {"a link, d removed", kUserRemoves, nullptr, SyncFileEntry::kSymlink, "make", EPERM,
       "cannot make the link: Operation not permitted"},
      {"a link, d moved out of the folder", kUserMovesOut, nullptr, SyncFileEntry::kSymlink, "make", EPERM,
       "cannot make the link: Operation not permitted"},
      {"a deletion, d moved out of the folder", kUserMovesOut, make_file, kDeletion, "archive", EPERM,
       "cannot move the file to the archive: Operation not permitted"},
      {"a link, d renamed by the peer", kPeerRenames, nullptr, SyncFileEntry::kSymlink, "make", EPERM,
       "cannot make the link: Operation not permitted"},
      {"a link, taken from the tree", kTakenFromTree, nullptr, SyncFileEntry::kSymlink, "make", EPERM,
       "cannot make the link: Operation not permitted"},
  };
  FailingStep failing;
  failing.name = "f";
  const std::string peers_user(SyncFileEntry::kUserSize, 'B');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_settings.enable_placeholders = row.placeholders;
    Harness h;
    RevokedUsers list;
    if (row.way == kTakenFromTree) {
      auto managed = std::make_shared<ManagedStandInKey>();
      managed->access_check = &list;
      h.key = managed;
    }
    h.Start();
    std::shared_ptr<SyncFilesController> c;
    if (row.placeholders) {
      c = SyncFilesController::Create(SyncFilesController::kPlainController);
      CoreLock lock;
      c->Init(h.root.c_str(), h.key, false, true, &h.folder, h.journal);
      h.controllers.push_back(c);
    } else {
      c = h.MakeNew();
    }
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    ASSERT_EQ(mkdir(t.P("d").c_str(), 0755), 0);
    if (row.ours) {
      row.ours(t.P("d/f"));
      t.Index({"d", "d/f"});
    } else {
      t.Index({"d"});
    }
    failing.step = row.step;
    failing.fault = row.fault;
    PlainEntry peers = typed("d/f", row.peers == kDeletion ? SyncFileEntry::kFile : row.peers,
                             row.peers == kDeletion ? SyncFileEntry::kDeleted : SyncFileEntry::kCreated);
    peers.link = "elsewhere";
    peers.time = 1700000123;
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(remote(
        h, peers, [&](BencEntity& main) { main.set_string("user", peers_user.data(), int64_t(peers_user.size())); }));
    t.Apply(std::move(in));
    const std::string told = "problem d/f: " + std::string(row.told);
    ASSERT_EQ(last_told(h, "d/f"), told) << log.Text();
    auto retry = [&] {
      {
        CoreLock lock;
        c->QueueFsErrorEntries();
      }
      h.Idle(c.get());
    };

    switch (row.way) {
      case kUserRenames:
        ASSERT_EQ(rename(t.P("d").c_str(), t.P("e").c_str()), 0);
        h.Flush();
        ASSERT_TRUE(h.folder.WaitFor({"renamed e <- d"})) << log.Text();
        break;
      case kUserRemoves:
        if (row.ours) {
          ASSERT_EQ(unlink(t.P("d/f").c_str()), 0);
        }
        ASSERT_EQ(rmdir(t.P("d").c_str()), 0);
        h.Flush();
        ASSERT_TRUE(h.folder.WaitFor({"removed d"})) << log.Text();
        break;
      case kUserMovesOut:
        ASSERT_EQ(rename(t.P("d").c_str(), (h.dir / "outside").c_str()), 0);
        h.Settle();
        ASSERT_TRUE(h.folder.WaitFor({"removed d"})) << log.Text();
        break;
      case kPeerRenames: {
        PlainEntry moved = peers;
        moved.path = {"e", "f"};
        PlainEntry gone = peers;
        gone.state = SyncFileEntry::kDeleted;
        gone.time = 1700000200;
        std::vector<std::unique_ptr<SyncFileEntry>> renamed;
        renamed.push_back(remote(h, folder("e")));
        renamed.push_back(remote(h, moved));
        renamed.push_back(remote(h, gone));
        renamed.push_back(remote(h, folder("d", SyncFileEntry::kDeleted)));
        t.Apply(std::move(renamed));
        break;
      }
      case kTakenFromTree:
        list.revoked = {peers_user};
        {
          CoreLock lock;
          ASSERT_TRUE(c->QueueRecheckFilesForUsers({peers_user}));
        }
        break;
    }
    h.Idle(c.get());
    // At once, and after a retry.
    EXPECT_EQ(last_told(h, "d/f"), "recovered d/f") << log.Text();
    retry();
    EXPECT_EQ(last_told(h, "d/f"), "recovered d/f") << log.Text();
    // What is still wanted is tried at its new path, and listed there.
    const bool tried_anew = row.way == kPeerRenames || row.placeholders;
    EXPECT_EQ(last_told(h, "e/f"), tried_anew ? "problem e/f: " + std::string(row.told) : "");

    const bool deleted_here = row.way != kPeerRenames && row.peers != kDeletion;
    {
      CoreLock lock;
      SyncFileEntry* e = c->GetEntryByPath("d/f");
      if (row.way == kTakenFromTree) {
        EXPECT_EQ(e, nullptr);
      } else {
        EXPECT_TRUE(e && !e->IsCreated());
        EXPECT_TRUE(e && !e->HasFlag(SyncFileEntry::kFsError));
        EXPECT_TRUE(e && e->IsOwnedByThisDevice() == deleted_here);
      }
    }
    // A restart reads the same: no version waits to be made at d/f.
    std::map<std::string, int> stored = stored_states(t);
    if (row.way == kTakenFromTree) {
      EXPECT_EQ(stored.count("d/f"), 0u);
    } else {
      EXPECT_EQ(stored["d/f"], SyncFileEntry::kDeleted);
    }
  }
}

// The folder's problem at a path follows what happens at that path on
// disk: a retry that makes the version under a conflict name (an object
// of the user's came to the path meanwhile), the user's rename of another
// object onto the path or of the entry's own object away from it, and a
// folder of the user's renamed onto the peer's folder that holds the entry.
// Each time the last thing the folder hears of the path is its recovery,
// and a retry does not list it again.
TEST(RemoteEntries, AProblemFollowsItsPathOnDisk) {
  entry_test::ThisDevice device;
  Settings settings;
  FailingStep failing;
  failing.name = "f";
  auto peers_link = [](Case& t, const std::string& path) {
    PlainEntry p = typed(path, SyncFileEntry::kSymlink);
    p.link = "elsewhere";
    p.time = 1700000123;
    std::vector<std::unique_ptr<SyncFileEntry>> in;
    in.push_back(remote(t.h, p));
    t.Apply(std::move(in));
  };
  const char* link_refused = "cannot make the link: Operation not permitted";
  // The user's file "a", indexed, and the peer's link at "f" that cannot be
  // made.
  auto users_a_and_peers_link_refused = [&](Case& t) {
    write_file(t.P("a"), "the user's");
    t.Index({"a"});
    failing.step = "make";
    failing.fault = EPERM;
    peers_link(t, "f");
  };
  struct Row {
    const char* name;
    const char* path;  // of the problem
    const char* told;
    std::function<void(Case&)> run;  // the problem is told, then the path changes
  } rows[] = {
      {"a conflict name chosen at the retry", "f", link_refused,
       [&](Case& t) {
         failing.step = "make";
         failing.fault = EPERM;
         peers_link(t, "f");
         // Not yet seen by the controller when the retry runs.
         write_file(t.P("f"), "the user's");
         failing.fault = 0;
         {
           CoreLock lock;
           t.c->QueueFsErrorEntries();
         }
         t.h.Idle(t.c);
         EXPECT_EQ(t.Kind("f.Conflict"), S_IFLNK);
         EXPECT_EQ(read_file(t.P("f")), "the user's");
       }},
      // "a" is looked at before "f": the move is taken as a rename before
      // the path it went to has a look of its own.
      {"another object renamed onto the path", "f", link_refused,
       [&](Case& t) {
         users_a_and_peers_link_refused(t);
         ASSERT_EQ(rename(t.P("a").c_str(), t.P("f").c_str()), 0);
         t.h.Flush();
         ASSERT_TRUE(t.h.folder.WaitFor({"renamed f <- a"}));
         EXPECT_EQ(read_file(t.P("f")), "the user's");
       }},
      // Changed before the move was looked at: the object at the path is a
      // new version of the user's, no longer the entry that moved.
      {"another object renamed onto the path once changed", "f", link_refused,
       [&](Case& t) {
         users_a_and_peers_link_refused(t);
         write_file(t.P("a"), "the user's, changed");
         ASSERT_EQ(rename(t.P("a").c_str(), t.P("f").c_str()), 0);
         t.h.Flush();
         ASSERT_TRUE(t.h.folder.WaitFor({"removed a", "changed f"}));
         EXPECT_EQ(read_file(t.P("f")), "the user's, changed");
       }},
      {"the entry's own object renamed", "f", "cannot set the time: Input/output error",
       [&](Case& t) {
         failing.step = "attributes";
         failing.fault = EIO;
         PlainEntry p = typed("f", SyncFileEntry::kEmpty);
         p.time = 1700000123;
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, p));
         t.Apply(std::move(in));
         ASSERT_EQ(rename(t.P("f").c_str(), t.P("g").c_str()), 0);
         t.h.Flush();
         ASSERT_TRUE(t.h.folder.WaitFor({"added g"}));
       }},
      {"a folder renamed onto the peer's folder holding the entry", "e/f", link_refused,
       [&](Case& t) {
         ASSERT_EQ(mkdir(t.P("d").c_str(), 0755), 0);
         write_file(t.P("d/f"), "the user's");
         t.Index({"d", "d/f"});
         failing.step = "make";
         failing.fault = EPERM;
         std::vector<std::unique_ptr<SyncFileEntry>> in;
         in.push_back(remote(t.h, folder("e")));
         t.Apply(std::move(in));
         peers_link(t, "e/f");
         // The peer's folder is empty here: the user's takes its place.
         ASSERT_EQ(rename(t.P("d").c_str(), t.P("e").c_str()), 0);
         t.h.Flush();
         ASSERT_TRUE(t.h.folder.WaitFor({"renamed e/f <- d/f"}));
         EXPECT_EQ(read_file(t.P("e/f")), "the user's");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    h.Idle(c.get());
    LogCapture log;
    Case t{h, c.get(), log, ""};
    const std::string path = row.path;
    row.run(t);
    h.Idle(c.get());
    EXPECT_EQ(h.folder.CountOf("problem " + path + ": " + row.told), 1) << log.Text();
    EXPECT_EQ(last_told(h, path), "recovered " + path) << log.Text();
    {
      CoreLock lock;
      c->QueueFsErrorEntries();
    }
    h.Idle(c.get());
    EXPECT_EQ(last_told(h, path), "recovered " + path) << log.Text();
    failing.fault = 0;
  }
}

}  // namespace
