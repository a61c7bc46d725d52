// Merges of two folder trees with the two controllers wired back to back:
// one table of tree pairs and of messages changed in transit, checked by the
// messages that went across, who failed with which code, what each side
// accepted and whether the trees ended equal. Then the merge of access lists
// of a managed folder, and the reading of a peer's have-pieces list.
#include "sync/SyncFolderMergeController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/FileEntryJob.h"
#include "files/FilesAvailability.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/SockAddr.h"
#include "sync/FetchedSubtrees.h"
#include "sync/MergeAccessList.h"
#include "sync/PeerHavePieces.h"
#include "sync/RefusedEntries.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"
#include "tests/files/entry_support.h"
#include "tests/sync/merge_support.h"

using namespace merge_test;

namespace {

// Base wall time for versions whose time matters. Rows write later versions as offsets from it,
// such as T + 10 and T + 50, so those versions order against each other.
constexpr int64_t T = 1700000000;

// A version with only a path and the folder type; every other field keeps the Version defaults.
Version Folder(const std::string& path) { return {.path = path, .type = SyncFileEntry::kFolder}; }
// A file version. content is the byte the tests later read back through content_at, so two
// versions of one path are told apart by it, for example 0x11 by default against 0x22 in
// newer_deep_file.
Version File(const std::string& path, uint8_t content = 0x11) { return {.path = path, .content = content}; }

// Three levels of folders, a deep file and two shallow ones.
std::vector<Version> base() {
  // Six versions, each folder listed before what it holds. The deep file sits three folders down,
  // so a change to it makes the merge walk every level, as kDeepFlow shows.
  return {Folder("d1"), Folder("d1/d2"), Folder("d1/d2/d3"), File("d1/d2/d3/f"), File("d1/x"), File("top.txt")};
}

// Takes v by value and appends more to that copy, so base() can be extended per row. A second
// version of a path already in v, such as top.txt, is put after the first one.
std::vector<Version> plus(std::vector<Version> v, const std::vector<Version>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// A folder with `files` files in it.
std::vector<Version> folder_of(const std::string& name, int files) {
  // Returns files + 1 versions: the folder itself and f0 up to f(files-1). So folder_of(name, 2)
  // is three entries and folder_of(name, 2499) is 2500, the counts the rows expect to be accepted.
  std::vector<Version> v{Folder(name)};
  for (int i = 0; i < files; i++) v.push_back(File(name + "/f" + std::to_string(i)));
  return v;
}

// Copies exactly 20 bytes, so the caller must pass at least that many; as a std::string the hash
// compares with == and prints in a failed expectation.
std::string hash20(const uint8_t* h) { return std::string(reinterpret_cast<const char*>(h), 20); }

uint8_t content_at(SyncFileEntryTree& tree, const char* path) {
  // Yields 0 when the path has no node or the node has no entry, so a missing file reads as 0
  // instead of crashing; otherwise it yields the first byte of the file hash.
  SyncNode* node = tree.FindNode(path);
  return node && node->entry ? node->entry->GetFileHash()[0] : 0;
}

// The two trees of one merge, both rooted at kRoot and filled by put before the controllers are
// built over them; requester_start keeps the requester's tree hash from before the merge.
struct Sides {
  SyncFileEntryTree requester{qstring(kRoot)};
  SyncFileEntryTree responder{qstring(kRoot)};
  std::string requester_start;
};

// One case of the TreePairs table. The defaults describe a merge that succeeds on both sides,
// accepts nothing and leaves equal trees, so a row only names what differs.
struct Row {
  const char* name;
  std::vector<Version> requester, responder;
  // In these strings each message after the first is marked by who sent it: '>' comes before a
  // requester message and '<' before a responder message. So 'get_root<root' is the requester's
  // get_root answered by root.
  const char* flow;  // the messages that went across; null: not compared
  // Codes as read back from GetErrorCode after the run; 0 means that side recorded no error.
  int32_t requester_code = 0;
  int32_t responder_code = 0;
  // Checked apart from the codes, since a side can be reported as failed while its code stays 0.
  bool requester_fails = false;
  bool responder_fails = false;
  // Counts of entries each controller took from the other during the run, compared with the
  // outcome's accepted_by_requester and accepted_by_responder.
  int64_t accepted_by_requester = 0;  // -1: not compared
  int64_t accepted_by_responder = 0;
  // Compares the two 20-byte tree hashes after the run; a side that failed or kept a different
  // version leaves them unequal.
  bool equal_at_end = true;
  // Passed to BackToBack; with equal roots it adds the get_have_pieces exchange after root.
  bool want_have_pieces = false;
  // Each side already holds the other's current have-pieces hash.
  bool have_pieces_known = false;
  // Applied through set_sync_max_time_diff before the row runs. 600 is also the value put back
  // after the table, and 0 turns the clock check off.
  int32_t max_time_diff = 600;
  // Tamper sees every message in transit, with the sender's side, and may change it. before is a
  // factory so that its hook can capture this row's Sides, which exist only inside the loop.
  BackToBack::Tamper tamper = {};
  std::function<BackToBack::Before(Sides&)> before = {};
  // Runs after the common checks, with the trees, the controllers still alive in BackToBack and
  // the outcome's trace.
  std::function<void(Sides&, BackToBack&, const Outcome&)> check = {};
};

// Changes the first message of this name from this side.
BackToBack::Tamper on_first(const char* m, bool from_requester, std::function<void(BencEntity&)> change) {
  // The flag sits in a shared_ptr because the lambda captures by copy and is not mutable. Every
  // copy of the returned Tamper then shares one flag, so only the first matching message is
  // changed.
  auto done = std::make_shared<bool>(false);
  // from_q is the sending side; a message from the other side or with another name is left as it
  // is.
  return [=](bool from_q, BencEntity& message) {
    if (*done || from_q != from_requester || message.get_string("m") != m) return;
    *done = true;
    change(message);
  };
}

// Erases the key before writing it, so the dictionary ends holding exactly these bytes. Rows use
// it to give sig, bitlist or a hash a wrong length.
void replace(BencEntity& dict, const char* key, const std::string& bytes) {
  dict.erase(key);
  dict.set_string(key, bytes.data(), int64_t(bytes.size()));
}

// Appends a hostile element to the responder's first "files" message.
BackToBack::Tamper hostile_files(std::vector<std::string> path) {
  // The added element carries the given path components. The responder's first files message is
  // its answer to get_files, so the good entry before the bad one must still be taken, as
  // accepted_by_requester = 1 in those rows expects.
  return on_first("files", false,
                  [path](BencEntity& m) { m.get_list("files")->list_append(version_dict(File("x"), &path)); });
}

// The flow of one deep changed file: one "get_nodes" per level, from the
// root down to the file, then its entry.
constexpr const char* kDeepFlow =
    "get_root<root>get_nodes<nodes>get_nodes<nodes>get_nodes<nodes>get_nodes<nodes>"
    "get_nodes<nodes>get_files<files";

// What the requester should end with: base() plus the deep file at T + 10 with content 0x22, put
// after its base version.
std::vector<Version> newer_deep_file() {
  return plus(base(), {{.path = "d1/d2/d3/f", .time = T + 10, .content = 0x22}});
}

// Each row fills fresh trees and runs the merge through BackToBack with its tamper and hook. It
// then checks the flow, the failures, the codes, the accepted counts and tree equality, and last
// runs the row's own check.
TEST(MergeTest, TreePairs) {
  entry_test::ThisDevice device;
  FakeClock clock;
  Keys keys = folder_keys();
  // Reads the wall clock on each call, so the tampered 'time' fields are set relative to the
  // moment the message passes, not to when the row was built.
  auto now = [] { return get_wall_seconds(); };

  std::vector<Row> rows = {
      {.name = "equal roots end after root",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root",
       .check =
           [](Sides&, BackToBack& b, const Outcome&) {
             // Equal tree hashes end the merge after root; no have-pieces list was asked for, so
             // none arrived.
             EXPECT_TRUE(b.requester->AreTreesEqual());
             EXPECT_FALSE(b.requester->HavePiecesReceived());
           }},
      {.name = "equal roots with have-pieces wanted exchange both lists",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root>get_have_pieces<have_pieces>have_pieces",
       .want_have_pieces = true,
       .check =
           [](Sides& s, BackToBack& b, const Outcome&) {
             EXPECT_TRUE(b.requester->AreTreesEqual());
             EXPECT_TRUE(b.requester->HavePiecesReceived());
             EXPECT_TRUE(b.responder->HavePiecesReceived());
             // Each side now holds the other's list, and it reads over its tree.
             const Vector<uint8_t>& list = b.requester->GetReceivedHavePieces();
             // The received list has the size of the responder's availability stream for the same
             // flag value given to BackToBack, and reading it over the requester's equal tree
             // succeeds.
             EXPECT_EQ(list.size(), s.responder.GetAvailabilityInfo(0x02000000).Stream().size());
             EXPECT_FALSE(b.responder->GetReceivedHavePieces().empty());
             FilesAvailability table;
             qstring bad;
             EXPECT_TRUE(
                 ReadPeerHavePieces(s.requester, 0x02000000, list.begin(), size_t(list.size()), table, 0, &bad));
           }},
      {.name = "equal roots with have-pieces known on both sides send no list",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root>get_have_pieces<have_pieces",
       .want_have_pieces = true,
       .have_pieces_known = true,
       .tamper =
           [](bool from_requester, BencEntity& m) {
             // With each hash already known, the responder's have_pieces carries no bitlist, so
             // the requester records a list as received yet empty.
             if (!from_requester && m.get_string("m") == "have_pieces") {
               EXPECT_EQ(m.find("bitlist"), nullptr);
             }
           },
       .check =
           [](Sides&, BackToBack& b, const Outcome&) {
             EXPECT_TRUE(b.requester->HavePiecesReceived());
             EXPECT_TRUE(b.requester->GetReceivedHavePieces().empty());
           }},
      {.name = "one deep changed file: a get_nodes per level, its entry, no push",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = kDeepFlow,
       .accepted_by_requester = 1,
       .check =
           [](Sides& s, BackToBack&, const Outcome& o) {
             // No 'files' message is counted on the requester's side: after taking the newer file
             // it has nothing to push.
             EXPECT_EQ(o.Count("files", true), 0);
             EXPECT_EQ(content_at(s.requester, "d1/d2/d3/f"), 0x22);
           }},
      {.name = "a folder only the requester has is pushed whole",
       .requester = plus(base(), folder_of("only", 2)),
       .responder = base(),
       .flow = "get_root<root>get_nodes<nodes>files",
       .accepted_by_responder = 3},
      {.name = "a folder only the responder has is asked for whole",
       .requester = base(),
       .responder = plus(base(), folder_of("only", 2)),
       .flow = "get_root<root>get_nodes<nodes>get_files<files",
       .accepted_by_requester = 3},
      {.name = "2500 entries to push go in batches",
       .requester = plus(base(), folder_of("bulk", 2499)),
       .responder = base(),
       .flow = "get_root<root>get_nodes<nodes>files<get_files_next>files<get_files_next>files",
       .accepted_by_responder = 2500,
       .check =
           [](Sides&, BackToBack&, const Outcome& o) {
             // The push goes as 1000, 1000 and 500 entries. In the trace, indexes 4, 6 and 8 are
             // the three files messages, after get_root, root, get_nodes, nodes and each
             // get_files_next, and only the last one has more cleared.
             std::vector<int64_t> sizes;
             for (const Sent& s : o.trace)
               if (s.m == "files") sizes.push_back(s.files);
             EXPECT_EQ(sizes, (std::vector<int64_t>{1000, 1000, 500}));
             EXPECT_TRUE(o.trace[4].more && o.trace[6].more && !o.trace[8].more);
           }},
      {.name = "2500 entries to fetch go in batches",
       .requester = base(),
       .responder = plus(base(), folder_of("bulk", 2499)),
       .flow = "get_root<root>get_nodes<nodes>get_files<files>get_files_next<files>"
               "get_files_next<files",
       .accepted_by_requester = 2500},
      {.name = "same owner: the larger owner time wins over a later time",
       .requester = plus(base(), {{.path = "top.txt", .otime = 7, .content = 0x21}}),
       .responder = plus(base(), {{.path = "top.txt", .time = T + 50, .otime = 5, .content = 0x22}}),
       .flow = "get_root<root>get_nodes<nodes>get_nodes<nodes>get_files<files>files",
       .accepted_by_responder = 1,
       .check = [](Sides& s, BackToBack&, const Outcome&) { EXPECT_EQ(content_at(s.responder, "top.txt"), 0x21); }},
      {.name = "different owners: the later time wins",
       .requester = plus(base(), {{.path = "top.txt", .time = T + 50, .otime = 9, .owner = 0xAB, .content = 0x21}}),
       .responder = plus(base(), {{.path = "top.txt", .otime = 90, .owner = 0xCD, .content = 0x22}}),
       .flow = "get_root<root>get_nodes<nodes>get_nodes<nodes>get_files<files>files",
       .accepted_by_responder = 1,
       .check = [](Sides& s, BackToBack&, const Outcome&) { EXPECT_EQ(content_at(s.responder, "top.txt"), 0x21); }},
      {.name = "equal times: the larger SHA-1 of the dictionary wins",
       .requester = plus(base(), {{.path = "top.txt", .owner = 0xAB, .content = 0x21}}),
       .responder = plus(base(), {{.path = "top.txt", .owner = 0xCD, .content = 0x22}}),
       .flow = nullptr,
       .accepted_by_requester = -1,
       .accepted_by_responder = -1,
       .check =
           [keys](Sides& s, BackToBack&, const Outcome&) {
             // Both versions are signed with the key the trees use, so their entry hashes are the
             // ones the merge compares, and whichever compares larger must end on both sides. The
             // flow and the counts depend on which side holds the winner, so the row does not
             // compare them.
             uint8_t a[20], b[20];
             make_entry(*keys.rw, {.path = "top.txt", .owner = 0xAB, .content = 0x21})->GetEntryHash(a);
             make_entry(*keys.rw, {.path = "top.txt", .owner = 0xCD, .content = 0x22})->GetEntryHash(b);
             uint8_t winner = memcmp(a, b, 20) > 0 ? 0x21 : 0x22;
             EXPECT_EQ(content_at(s.requester, "top.txt"), winner);
             EXPECT_EQ(content_at(s.responder, "top.txt"), winner);
           }},
      {.name = "a group signature of 64 bytes is taken",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = kDeepFlow,
       .accepted_by_requester = 1,
       .tamper = on_first("files", false, [](BencEntity& m) { replace(m, "sig", std::string(64, 's')); })},
      {.name = "a group signature of 63 bytes fails",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = kDeepFlow,
       .requester_code = SE_MC_INVALID_OR_MISSING_PARAMETER,
       .requester_fails = true,
       .equal_at_end = false,
       .tamper = on_first("files", false, [](BencEntity& m) { replace(m, "sig", std::string(63, 's')); })},
      {.name = "an entry whose signature does not verify fails",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = kDeepFlow,
       .requester_code = SE_MC_BAD_SIGNATURE,
       .requester_fails = true,
       .equal_at_end = false,
       .tamper = on_first("files", false,
                          [](BencEntity& m) {
                            // Raises the signed time by one second after signing, so the entry no
                            // longer matches its signature and the requester stops with
                            // SE_MC_BAD_SIGNATURE.
                            BencEntity* main = m.get_list("files")->list_at(0)->get_dict("main");
                            int64_t t = main->get_int64("time");
                            main->erase("time");
                            main->set_int64("time", t + 1);
                          })},
      {.name = "a clock 600 s behind passes",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root",
       .tamper = on_first("get_root", true,
                          [now](BencEntity& m) {
                            // The requester's get_root now claims a clock 600 s behind. That is
                            // exactly the limit, so it passes, and each side records the
                            // difference with its own sign: +600 on the responder and -600 on the
                            // requester.
                            m.erase("time");
                            m.set_int64("time", now() - 600);
                          }),
       .check =
           [](Sides&, BackToBack& b, const Outcome&) {
             EXPECT_EQ(b.responder->GetTimeDiff(), 600);
             EXPECT_EQ(b.requester->GetTimeDiff(), -600);
           }},
      {.name = "a clock 601 s behind fails on both sides",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root",
       .requester_code = SE_MC_EXCESSIVE_TIME_DIFF,
       .responder_code = SE_MC_EXCESSIVE_TIME_DIFF,
       .requester_fails = true,
       .responder_fails = true,
       .tamper = on_first("get_root", true,
                          [now](BencEntity& m) {
                            // One second beyond the limit: the flow still shows the root reply,
                            // yet both sides end with SE_MC_EXCESSIVE_TIME_DIFF.
                            m.erase("time");
                            m.set_int64("time", now() - 601);
                          }),
       .check =
           [](Sides&, BackToBack& b, const Outcome&) {
             EXPECT_EQ(b.responder->GetErrorText(), "Sync stopped: device time difference more than 600 seconds");
             EXPECT_FALSE(b.requester->AreTreesEqual());
           }},
      {.name = "the requester judges the clock of the answer",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root",
       .requester_code = SE_MC_EXCESSIVE_TIME_DIFF,
       .requester_fails = true,
       .tamper = on_first("root", false,
                          [now](BencEntity& m) {
                            // Here only the responder's root is changed, to 601 s ahead; the
                            // request's time was left alone, so only the requester fails.
                            m.erase("time");
                            m.set_int64("time", now() + 601);
                          })},
      {.name = "the setting 0 switches the clock check off",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root",
       .max_time_diff = 0,
       .tamper = on_first("get_root", true,
                          [now](BencEntity& m) {
                            // With the limit set to 0, a difference of 100000 s still passes and
                            // the roots compare equal.
                            m.erase("time");
                            m.set_int64("time", now() - 100000);
                          })},
      {.name = "have_pieces after the local tree changed",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root>get_have_pieces<have_pieces",
       .requester_code = SE_MC_HASH_CHANGED_DURING_MERGE,
       .requester_fails = true,
       .equal_at_end = false,
       .want_have_pieces = true,
       .before =
           [keys](Sides& s) {
             // The hook closes over this row's Sides. It runs as have_pieces is delivered to the
             // requester and first adds new.txt there, so the requester's tree hash no longer
             // matches the one the merge started from. The requester then fails with
             // SE_MC_HASH_CHANGED_DURING_MERGE and keeps no list.
             return [&s, keys](bool to_requester, const std::string& m) {
               if (to_requester && m == "have_pieces") put(s.requester, *keys.rw, File("new.txt"));
             };
           },
       .check = [](Sides&, BackToBack& b,
                   const Outcome&) { EXPECT_TRUE(b.requester->GetReceivedHavePieces().empty()); }},
      {.name = "an access-list message to an unmanaged folder",
       .requester = base(),
       .responder = base(),
       .flow = "get_acl_nodes",
       .responder_code = SE_MC_INVALID_OR_MISSING_PARAMETER,
       .responder_fails = true,
       .tamper = on_first("get_root", true,
                          [](BencEntity& m) {
                            // The requester's get_root is replaced whole by get_acl_nodes. The
                            // folder's key is not managed, so the responder refuses it and nothing
                            // more is sent.
                            m.free();
                            m.init_dict();
                            m.set_string("m", "get_acl_nodes");
                          })},
      {.name = "a received access-list batch to an unmanaged folder",
       .requester = base(),
       .responder = base(),
       .flow = "acl_entries",
       .responder_code = SE_MC_INVALID_OR_MISSING_PARAMETER,
       .responder_fails = true,
       .tamper = on_first("get_root", true,
                          [](BencEntity& m) {
                            // Likewise for an unasked acl_entries batch with one element; the
                            // responder refuses it before any tree message.
                            m.free();
                            m.init_dict();
                            m.set_string("m", "acl_entries");
                            m.set_list("list")->list_append_dict()->set_string("id", "x");
                          })},
      {.name = "a child hash of 19 bytes in nodes",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = "get_root<root>get_nodes<nodes",
       .requester_code = SE_MC_INVALID_OR_MISSING_PARAMETER,
       .requester_fails = true,
       .equal_at_end = false,
       .tamper = on_first("nodes", false,
                          [](BencEntity& m) {
                            // The root's child hash for d1 becomes 19 bytes, so the requester
                            // fails on the first nodes message, before asking deeper.
                            BencEntity* children = m.get_dict("nodes")->get_dict("/")->get_dict("children");
                            replace(*children, "d1", std::string(19, 'h'));
                          })},
      {.name = "a file hash of 21 bytes in nodes",
       .requester = base(),
       .responder = newer_deep_file(),
       .flow = "get_root<root>get_nodes<nodes",
       .requester_code = SE_MC_INVALID_OR_MISSING_PARAMETER,
       .requester_fails = true,
       .equal_at_end = false,
       .tamper =
           on_first("nodes", false,
                    [](BencEntity& m) { replace(*m.get_dict("nodes")->get_dict("/"), "file", std::string(21, 'h')); })},
      {.name = "a bitlist too short for the tree",
       .requester = base(),
       .responder = base(),
       .flow = "get_root<root>get_have_pieces<have_pieces>have_pieces",
       .want_have_pieces = true,
       .tamper = on_first("have_pieces", false, [](BencEntity& m) { replace(m, "bitlist", "\x03"); }),
       .check =
           [](Sides& s, BackToBack& b, const Outcome&) {
             // The one-byte bitlist is stored as received; only reading it over the requester's
             // tree finds it too short.
             const Vector<uint8_t>& list = b.requester->GetReceivedHavePieces();
             ASSERT_EQ(list.size(), 1);
             // Read from a buffer of exactly its size: a read past it would be
             // caught by the address checker.
             auto exact = std::make_unique<uint8_t[]>(1);
             exact[0] = list[0];
             FilesAvailability table;
             qstring bad;
             // Reading returns false and fills the text naming what was wrong.
             EXPECT_FALSE(ReadPeerHavePieces(s.requester, 0x02000000, exact.get(), 1, table, 0, &bad));
             EXPECT_FALSE(bad.empty());
           }},
  };

  // Entries that cannot be made in a "files" message (hostile paths, a name
  // too long to be any, a path too deep): each is skipped with its line, and
  // the rest of the message still applies.
  const std::vector<std::vector<std::string>> hostile = {{"..", "x"},
                                                         {"a", "..", "..", "x"},
                                                         {"a/../../x"},
                                                         {std::string("a\0b", 3)},
                                                         {std::string(2049, 'n')},
                                                         {".sync", "ID"},
                                                         std::vector<std::string>(257, "d")};
  // Each hostile path adds a row with the deep-file flow. The bad element sits after the good one,
  // and the requester still accepts that one and finishes.
  for (const auto& path : hostile) {
    rows.push_back({.name = "an entry that cannot be made in files",
                    .requester = base(),
                    .responder = newer_deep_file(),
                    .flow = kDeepFlow,
                    .accepted_by_requester = 1,
                    .tamper = hostile_files(path),
                    .check = [](Sides& s, BackToBack&, const Outcome&) {
                      EXPECT_EQ(content_at(s.requester, "d1/d2/d3/f"), 0x22);
                    }});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The limit is a process-wide setting, so each row sets its own before the controllers read
    // it.
    foundation_settings::set_sync_max_time_diff(row.max_time_diff);
    Sides s;
    // A put that returns null stops the test, so every row starts with both trees fully built.
    for (const Version& v : row.requester) ASSERT_NE(put(s.requester, *keys.rw, v), nullptr) << v.path;
    for (const Version& v : row.responder) ASSERT_NE(put(s.responder, *keys.rw, v), nullptr) << v.path;
    s.requester_start = hash20(s.requester.GetTreeHash());
    // These stay zero unless the row says the hashes are known. In that case each side is given
    // the other's current have-pieces hash, crosswise: the requester gets the responder's and the
    // responder gets the requester's.
    uint8_t requester_prev[20] = {}, responder_prev[20] = {};
    if (row.have_pieces_known) {
      memcpy(requester_prev, s.responder.GetHavePiecesHash(0x02000000), 20);
      memcpy(responder_prev, s.requester.GetHavePiecesHash(0x02000000), 20);
    }
    BackToBack b(s.requester, s.responder, keys.rw, keys.rw, row.want_have_pieces, 0x02000000, requester_prev,
                 responder_prev);
    // before(s) is called here, after s exists, so the hook it returns points at this row's trees.
    Outcome o = b.Run(row.tamper, row.before ? row.before(s) : nullptr);
    if (row.flow) {
      EXPECT_EQ(o.Flow(), row.flow);
    }
    EXPECT_EQ(o.requester_failed, row.requester_fails);
    EXPECT_EQ(o.responder_failed, row.responder_fails);
    EXPECT_EQ(b.requester->GetErrorCode(), row.requester_code);
    EXPECT_EQ(b.responder->GetErrorCode(), row.responder_code);
    if (row.accepted_by_requester >= 0) {
      EXPECT_EQ(int64_t(o.accepted_by_requester), row.accepted_by_requester);
    }
    if (row.accepted_by_responder >= 0) {
      EXPECT_EQ(int64_t(o.accepted_by_responder), row.accepted_by_responder);
    }
    // Compared as a bool, so a row can expect unequal trees after a failure.
    EXPECT_EQ(hash20(s.requester.GetTreeHash()) == hash20(s.responder.GetTreeHash()), row.equal_at_end);
    if (row.check) row.check(s, b, o);
  }
  // Puts the default limit back for later tests in the process.
  foundation_settings::set_sync_max_time_diff(600);
}

}  // namespace

// A peer sends the same entry that cannot be made in every merge: it is
// reported in the first merge only, while the entries beside it apply each
// time. Many new ones in one message give ten lines and a count.
TEST(MergeTest, AnEntryThatCannotBeMadeIsReportedOnceAcrossMerges) {
  // One RefusedEntries outlives the three merges and is handed to each requester, so it remembers
  // what was already reported. Merge 0 reports the 257-level path, and merges 1 and 2 repeat it
  // silently. Merge 2 also adds 12 new '..' paths: ten are reported one by one and two in one
  // summary line, giving 1 + 10 = 11 single lines.
  entry_test::ThisDevice device;
  FakeClock clock;
  Keys keys = folder_keys();
  RefusedEntries refused;
  LogCapture log;
  for (int merge = 0; merge < 3; merge++) {
    SCOPED_TRACE(merge);
    Sides s;
    for (const Version& v : base()) ASSERT_NE(put(s.requester, *keys.rw, v), nullptr);
    for (const Version& v : newer_deep_file()) ASSERT_NE(put(s.responder, *keys.rw, v), nullptr);
    BackToBack b(s.requester, s.responder, keys.rw, keys.rw);
    b.requester->SetRefusedEntries(&refused);
    // Every merge appends the same 257-level path to the responder's first files message; only
    // merge 2 adds twelve more.
    Outcome o = b.Run(on_first("files", false, [merge](BencEntity& m) {
      std::vector<std::string> deep(257, "d");
      m.get_list("files")->list_append(version_dict(File("x"), &deep));
      for (int i = 0; merge == 2 && i < 12; i++) {
        std::vector<std::string> hostile = {"..", "x" + std::to_string(i)};
        m.get_list("files")->list_append(version_dict(File("x"), &hostile));
      }
    }));
    EXPECT_FALSE(o.requester_failed);
    // The deep file beside the refused entries is taken in every merge.
    EXPECT_EQ(o.accepted_by_requester, 1u);
    EXPECT_EQ(content_at(s.requester, "d1/d2/d3/f"), 0x22);
  }
  EXPECT_EQ(log.Count("cannot be made: SyncFileEntry: Got file with bad path component: (a path of 257 levels)"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("skipped an entry received from remote that cannot be made"), 11);
  EXPECT_EQ(log.Count("skipped 2 more entries received from remote that cannot be made"), 1);
  EXPECT_EQ(log.Count("SyncFileEntry: Got file with bad path component"), 11);
}

// Entries a merge handed over wait in the files controller's queue before
// they reach the tree, so the next merge finds their paths different again:
// a version still waiting is not taken a second time, a newer version of a
// waiting entry is, and a version this side holds newer is still sent.
TEST(MergeTest, AVersionStillWaitingToBeAppliedIsNotTakenAgain) {
  entry_test::ThisDevice device;
  FakeClock clock;
  Keys keys = folder_keys();
  Sides s;
  for (const Version& v : base()) ASSERT_NE(put(s.responder, *keys.rw, v), nullptr);
  std::set<std::string> waiting;
  // Keys a version by logical path and entry hash, so a newer version of a waiting path gets a
  // different key and is not treated as waiting.
  auto key_of = [](const SyncFileEntry& e) {
    uint8_t h[20];
    e.GetEntryHash(h);
    return std::string(e.GetLogicalPath().c_str()) + "/" + hash20(h);
  };
  {
    // With keep set and apply false, the accepted entries stay in kept_by_requester instead of
    // reaching the requester's tree. That tree stays empty, like a tree whose entries are still in
    // the files controller's queue.
    BackToBack first(s.requester, s.responder, keys.rw, keys.rw);
    first.keep = true;
    Outcome o = first.Run(nullptr, nullptr, /*apply=*/false);
    // All six base versions are taken, since the requester started empty, and each is recorded as
    // waiting.
    ASSERT_EQ(o.accepted_by_requester, base().size());
    for (const auto& e : first.kept_by_requester) waiting.insert(key_of(*e));
  }
  // Meanwhile the peer changed a file, and this side changed another one
  // (its folder applied already).
  ASSERT_NE(put(s.responder, *keys.rw, File("top.txt", 0x33)), nullptr);
  // The requester now holds d1 itself, so that folder no longer differs. It also holds d1/x at T +
  // 50 with its own content, newer than the waiting base version.
  ASSERT_NE(put(s.requester, *keys.rw, Folder("d1")), nullptr);
  Version mine = File("d1/x", 0x44);
  mine.time = T + 50;
  ASSERT_NE(put(s.requester, *keys.rw, mine), nullptr);

  BackToBack again(s.requester, s.responder, keys.rw, keys.rw);
  again.keep = true;
  // The check is asked about each received version, and one whose key is in waiting is left out.
  // So of the responder's versions only the new top.txt, with 0x33, is taken.
  again.requester->SetWaitingCheck([&](const SyncFileEntry& e) { return waiting.count(key_of(e)) != 0; });
  Outcome o = again.Run(nullptr, nullptr, /*apply=*/false);
  EXPECT_FALSE(o.requester_failed);
  ASSERT_EQ(again.kept_by_requester.size(), 1u);
  EXPECT_EQ(std::string(again.kept_by_requester[0]->GetLogicalPath().c_str()), "top.txt");
  EXPECT_EQ(again.kept_by_requester[0]->GetFileHash()[0], 0x33);
  // d1/x goes the other way: this side's newer version is still sent, even though the base d1/x
  // waits.
  ASSERT_EQ(again.kept_by_responder.size(), 1u);
  EXPECT_EQ(std::string(again.kept_by_responder[0]->GetLogicalPath().c_str()), "d1/x");
}

// A subtree fetched whole waits in the files controller's queue before it
// reaches the tree, so the next merge finds it absent again: it is not asked
// for while the peer's subtree is the one fetched and some of its versions
// still wait. A changed subtree, or one whose versions all left the queue,
// is asked for again.
TEST(MergeTest, ASubtreeFetchedWholeIsNotAskedForWhileItsVersionsWait) {
  entry_test::ThisDevice device;
  FakeClock clock;
  Keys keys = folder_keys();
  struct Case {
    const char* name;
    bool peer_changes_d1;
    bool still_waiting;
    std::vector<std::string> asked;  // the second merge's get_files paths
  };
  const std::vector<Case> cases = {
      {"unchanged and waiting", false, true, {"/top.txt*"}},
      {"changed on the peer", true, true, {"/d1*", "/top.txt*"}},
      {"applied or dropped meanwhile", false, false, {"/d1*", "/top.txt*"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Sides s;
    for (const Version& v : base()) ASSERT_NE(put(s.responder, *keys.rw, v), nullptr);
    auto fetched = std::make_shared<FetchedSubtrees>();
    std::set<std::string> waiting;
    // True when a waiting path is the subtree's own path or lies under it. The appended '/' keeps
    // a waiting 'd10' from counting for 'd1', and rfind at position 0 is a prefix test.
    auto waits_under = [&](const qstring& logical) {
      for (const std::string& w : waiting)
        if (w == logical.c_str() || w.rfind(std::string(logical.c_str()) + "/", 0) == 0) return true;
      return false;
    };
    std::vector<std::string> asked;
    // Collects the raw paths of the requester's get_files messages, with their lengths, in the
    // order they were sent.
    auto record_asked = [&](bool from_requester, BencEntity& message) {
      if (!from_requester || message.get_string("m") != "get_files") return;
      for (const BencEntity& p : *message.get_list("paths")->list_items()) {
        size_t n = 0;
        const char* bytes = p.get_bytes(&n);
        asked.emplace_back(bytes, n);
      }
    };
    {
      BackToBack first(s.requester, s.responder, keys.rw, keys.rw);
      first.keep = true;
      // The same FetchedSubtrees is given to both merges, so the second merge sees what the first
      // fetched whole.
      first.requester->SetFetchedSubtrees(fetched, waits_under);
      Outcome o = first.Run(nullptr, nullptr, /*apply=*/false);
      ASSERT_EQ(o.accepted_by_requester, base().size());
      // Only when the case keeps versions waiting; otherwise the set stays empty, as if every
      // version had left the queue.
      if (k.still_waiting)
        for (const auto& e : first.kept_by_requester) waiting.insert(e->GetLogicalPath().c_str());
    }
    // top.txt changes on the peer in every case, so it is always asked for again; the cases vary
    // only whether d1 is asked for.
    ASSERT_NE(put(s.responder, *keys.rw, File("top.txt", 0x33)), nullptr);
    if (k.peer_changes_d1) {
      ASSERT_NE(put(s.responder, *keys.rw, File("d1/y", 0x34)), nullptr);
    }

    BackToBack again(s.requester, s.responder, keys.rw, keys.rw);
    again.requester->SetFetchedSubtrees(fetched, waits_under);
    Outcome o = again.Run(record_asked, nullptr, /*apply=*/false);
    EXPECT_FALSE(o.requester_failed);
    EXPECT_EQ(asked, k.asked);
  }
}

// A requester pushes a subtree the peer lacks once: while its own node hash
// is the one pushed, the next merges within the time the peer's queue holds
// the copies leave it out, unless the peer went away meanwhile.
TEST(MergeTest, ASubtreePushedWholeIsNotPushedAgainForAWhile) {
  entry_test::ThisDevice device;
  FakeClock clock;
  Keys keys = folder_keys();
  struct Case {
    const char* name;
    int64_t later_seconds;
    bool peer_went_away, changed_here;
    size_t pushed_again;  // entries of the second merge's files messages
  };
  const std::vector<Case> cases = {
      {"a moment later", 5, false, false, 0},
      {"past the time the peer holds them", SyncFolderMergeController::kPushedSubtreeSeconds + 1, false, false, 6},
      {"the peer went away and came back", 5, true, false, 6},
      {"changed here meanwhile", 5, false, true, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Sides s;
    for (const Version& v : base()) ASSERT_NE(put(s.requester, *keys.rw, v), nullptr);
    // A peer id whose first byte is 7 and whose other bytes are zero.
    uint8_t id[20] = {7};
    auto peer = std::make_shared<SyncPeer>(PeerID(id), 1);
    size_t pushed = 0;
    // Sums the entries of every files message the requester sends, which is what the cases count.
    auto count_pushed = [&](bool from_requester, BencEntity& message) {
      if (from_requester && message.get_string("m") == "files") pushed += message.get_list("files")->list_size();
    };
    {
      BackToBack first(s.requester, s.responder, keys.rw, keys.rw);
      // Both merges use the peer's pushed_subtrees, so the second merge sees what the first one
      // pushed.
      first.requester->SetPushedSubtrees(peer->pushed_subtrees);
      Outcome o = first.Run(count_pushed, nullptr, /*apply=*/false);
      ASSERT_FALSE(o.requester_failed);
      // The responder started empty, so all six base versions are pushed. With apply false it
      // stays empty and still lacks them in the second merge.
      ASSERT_EQ(pushed, base().size());
    }
    clock.advance_seconds(k.later_seconds);
    // After ClearAddress, the case expects all six to be pushed again.
    if (k.peer_went_away) peer->ClearAddress();
    if (k.changed_here) {
      // Changing d1/x changes the d1 subtree's hash, so that subtree goes again with its five
      // entries (d1, d1/d2, d1/d2/d3, d1/d2/d3/f and d1/x), while top.txt, unchanged, stays left
      // out.
      ASSERT_NE(put(s.requester, *keys.rw, File("d1/x", 0x35)), nullptr);
    }
    pushed = 0;
    BackToBack again(s.requester, s.responder, keys.rw, keys.rw);
    again.requester->SetPushedSubtrees(peer->pushed_subtrees);
    Outcome o = again.Run(count_pushed, nullptr, /*apply=*/false);
    EXPECT_FALSE(o.requester_failed);
    EXPECT_EQ(pushed, k.pushed_again);
  }
}

// ---------------------------------------------------------------------------
// Access lists of a managed folder

namespace {

// A folder key that says it is managed; signing and checking are those of
// an ordinary key.
class ManagedKey : public FolderKey {
 public:
  // Signing, checking, the share id and the secret come from the inner key; Save reports success
  // without writing anything.
  explicit ManagedKey(std::shared_ptr<FolderKey> inner) : inner_(std::move(inner)) {}
  bool IsValid() const override { return true; }
  int GetKind() const override { return kManaged; }
  Vector<uint8_t> GetShareId() const override { return inner_->GetShareId(); }
  bool CanWrite() const override { return true; }
  bool VerifyEntry(const SignableEntry& e) const override { return inner_->VerifyEntry(e); }
  bool SignEntry(SignableEntry& e, bool t) const override { return inner_->SignEntry(e, t); }
  bool CanEncrypt() const override { return false; }
  bool IsV3() const override { return true; }
  std::shared_ptr<SyncSecret> GetSecret() const override { return inner_->GetSecret(); }
  bool Save(BencEntity&) const override { return true; }
  bool IsInvitation() const override { return false; }
  // The read-only id is the share id itself.
  Vector<uint8_t> GetReadOnlyId() const override { return GetShareId(); }

 private:
  std::shared_ptr<FolderKey> inner_;
};

// An access list of entries {id, version}; an entry's hash is its version,
// and the higher version wins.
class FakeAccessList : public MergeAccessList {
 public:
  // The version of each id; the higher version wins.
  std::map<std::string, int> entries;
  // Remote user ids, as raw bytes, that HasValidAccess accepts.
  std::set<std::string> users;
  // When set, ProcessEntries takes no version, so the list never changes and the merge cannot end
  // with equal lists.
  bool take_nothing = false;

  // Joins 'id=version;' in the map's key order, so equal lists give equal hashes whatever order
  // they were filled in; {a:1, b:2} gives 'a=1;b=2;'.
  Vector<uint8_t> GetHash() const override {
    std::string all;
    for (auto& [id, v] : entries) all += id + "=" + std::to_string(v) + ";";
    Vector<uint8_t> out;
    out.append(reinterpret_cast<const uint8_t*>(all.data()), int64_t(all.size()));
    return out;
  }
  bool HasValidAccess(const Vector<uint8_t>& user) const override {
    return users.count(std::string(reinterpret_cast<const char*>(user.begin()), size_t(user.size()))) > 0;
  }
  void GetNodes(BencEntity& list) const override {
    for (auto& [id, v] : entries) {
      BencEntity* d = list.list_append_dict();
      d->set_string("id", id.c_str());
      d->set_int("hash", v);
    }
  }
  // A remote node whose id is missing here or whose version differs puts that id in wanted, even
  // when the local version is higher. Local ids the remote lacks go into to_send. With the
  // requester's {a:1, b:2} against {a:2, c:1}, wanted is a and c, and to_send holds b at version
  // 2.
  void CompareNodes(const BencEntity& nodes, std::vector<Vector<uint8_t>>& wanted, BencEntity& to_send) const override {
    std::set<std::string> seen;
    for (const BencEntity& n : *nodes.list_items()) {
      std::string id(n.find("id")->get_bytes());
      seen.insert(id);
      auto it = entries.find(id);
      if (it == entries.end() || it->second != n.find("hash")->as_int()) {
        Vector<uint8_t> v;
        v.append(reinterpret_cast<const uint8_t*>(id.data()), int64_t(id.size()));
        wanted.push_back(v);
      }
    }
    for (auto& [id, v] : entries)
      if (!seen.count(id)) Entry(id, to_send);
  }
  // Writes each asked id with its version; an id not in entries throws from entries.at.
  void GetEntries(const BencEntity& ids, BencEntity& out) const override {
    for (const BencEntity& id : *ids.list_items()) Entry(id.get_bytes(), out);
  }
  // An element without an id fails the whole batch. A local version higher than the received one
  // is written back into newer. An equal or lower local version is replaced, unless take_nothing
  // is set.
  bool ProcessEntries(const BencEntity& list, bool, BencEntity& newer) override {
    for (const BencEntity& e : *list.list_items()) {
      const char* id = e.find("id") ? e.find("id")->get_bytes() : nullptr;
      if (!id) return false;
      int v = e.find("v")->as_int();
      auto it = entries.find(id);
      if (it != entries.end() && it->second > v)
        Entry(id, newer);
      else if (!take_nothing)
        entries[id] = v;
    }
    return true;
  }

 private:
  // Appends {id, v}; entries.at throws for an id this list lacks.
  void Entry(const std::string& id, BencEntity& list) const {
    BencEntity* d = list.list_append_dict();
    d->set_string("id", id.c_str());
    d->set_int("v", entries.at(id));
  }
};

}  // namespace

// Both trees are equal; only the access lists differ, {a:1, b:2} against {a:2, c:1}. The flows
// show the lists merged first, then get_root sent again.
TEST(MergeTest, AccessListsOfAManagedFolderAreMergedBeforeTheTrees) {
  entry_test::ThisDevice device;
  Keys keys = folder_keys();
  // One managed key serves both sides; it wraps the ordinary read-write key, so signing still
  // works.
  auto managed = std::make_shared<ManagedKey>(keys.rw);
  const std::string user = "user-1";
  Vector<uint8_t> user_id;
  user_id.append(reinterpret_cast<const uint8_t*>(user.data()), int64_t(user.size()));
  struct Case {
    const char* name;
    bool responder_takes_nothing;
    bool user_allowed;
    const char* flow;
    bool requester_fails, responder_fails;
    int32_t responder_code;
  } cases[] = {
      {"both lists end equal", false, true,
       "get_root<root>get_acl_nodes<acl_nodes>get_acl_entries<acl_entries>acl_entries"
       "<acl_entries_accepted>get_root<root>get_have_pieces<have_pieces>have_pieces",
       false, false, 0},
      {"lists still different after their merge", true, true,
       "get_root<root>get_acl_nodes<acl_nodes>get_acl_entries<acl_entries>acl_entries"
       "<acl_entries_accepted>get_root<root",
       true, false, 0},
      {"a peer without access gets no tree", false, false,
       "get_root<root>get_acl_nodes<acl_nodes>get_acl_entries<acl_entries>acl_entries"
       "<acl_entries_accepted>get_root<root>get_have_pieces",
       false, true, SE_MC_INVALID_ACL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q_acl = std::make_shared<FakeAccessList>();
    auto r_acl = std::make_shared<FakeAccessList>();
    q_acl->entries = {{"a", 1}, {"b", 2}};
    r_acl->entries = {{"a", 2}, {"c", 1}};
    r_acl->take_nothing = c.responder_takes_nothing;
    q_acl->users.insert(user);
    if (c.user_allowed) r_acl->users.insert(user);
    SyncFileEntryTree q{qstring(kRoot)}, r{qstring(kRoot)};
    for (const Version& v : base()) {
      put(q, *keys.rw, v);
      put(r, *keys.rw, v);
    }
    uint8_t zero[20] = {};
    // BackToBack is built with the managed key, and then both of its controllers are replaced by
    // ones that carry the access lists.
    BackToBack b(q, r, managed, managed);
    b.requester =
        std::make_unique<SyncFolderMergeController>(&q, false, SyncFolderMergeController::kRequester, managed,
                                                    qstring(kRoot), true, zero, 0x02000000, PeerID(zero), q_acl);
    b.responder =
        std::make_unique<SyncFolderMergeController>(&r, false, SyncFolderMergeController::kResponder, managed,
                                                    qstring(kRoot), true, zero, 0x02000000, PeerID(zero), r_acl);
    // One request serves both sides and carries user-1 as the remote user id, so the responder
    // checks that id against its own users set.
    SyncTcpReq request;
    request.SetRemoteUserId(user_id);
    b.responder_request = &request;
    b.requester_request = &request;
    LogCapture log;
    Outcome o = b.Run();
    EXPECT_EQ(o.Flow(), c.flow);
    EXPECT_EQ(o.requester_failed, c.requester_fails);
    EXPECT_EQ(o.responder_failed, c.responder_fails);
    EXPECT_EQ(b.requester->GetErrorCode(), 0);
    EXPECT_EQ(b.responder->GetErrorCode(), c.responder_code);
    // Every case gets through the access-list merge on the requester's side, even the cases that
    // fail afterwards.
    EXPECT_TRUE(b.requester->IsAccessListMerged());
    // With take_nothing the responder's list never changes, so the two lists cannot be compared as
    // equal.
    if (!c.responder_takes_nothing) {
      EXPECT_EQ(q_acl->entries, r_acl->entries);
    }
    EXPECT_EQ(log.Count("ACL is still different after sync, aborting"), c.requester_fails ? 1 : 0);
    EXPECT_EQ(log.Count("failed to verify access permissions for remote user, aborting"), c.responder_fails ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------
// A peer that stores the folder encrypted

// The device with the folder key merges over its encrypted tree; the peer
// holds only the encrypted key and sees sealed entries under encrypted
// names. Entries travel sealed both ways and are matched by encrypted path.
TEST(MergeTest, APeerThatStoresTheFolderEncrypted) {
  entry_test::ThisDevice device;
  Keys keys = folder_keys();
  // A key made from the secret's encrypted text, which the sealed peer holds instead of the folder
  // key.
  auto enc = CreateUnmanagedFolderKey(keys.rw->GetSecret()->GetEncryptedText().c_str());
  ASSERT_NE(enc, nullptr);
  // It has learnt the folder's public key, so it can check signatures.
  Vector<uint8_t> pub = keys.rw->GetSecret()->GetPublicKey();
  ASSERT_TRUE(enc->GetSecret()->SetPublicKey(pub.begin(), size_t(pub.size())));
  std::shared_ptr<SyncSecret> secret = keys.rw->GetSecret();
  uint8_t zero[20] = {};
  struct Case {
    const char* name;
    std::vector<Version> plain_side, sealed_side;
    const char* flow;
    size_t plain_accepts, sealed_accepts;
  } cases[] = {
      {"equal", base(), base(), "get_root<root", 0, 0},
      {"the device with the key holds the newer file", newer_deep_file(), base(), kDeepFlow, 0, 1},
      {"the sealed copy is the newer one", base(), newer_deep_file(),
       "get_root<root>get_nodes<nodes>get_nodes<nodes>get_nodes<nodes>get_nodes<nodes>"
       "get_nodes<nodes>get_files<files>files",
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntryTree plain{qstring(kRoot)};
    // The key holder's side keeps an encrypted view beside its plain tree, and each entry put into
    // plain is added to that view.
    SyncEncryptedFileTree encrypted{qstring(kRoot), secret};
    for (const Version& v : c.plain_side) encrypted.AddEntry(put(plain, *keys.rw, v));
    // The sealed side reads what the key holder sends.
    SyncFileEntryTree sealed{qstring(kRoot)};
    // Each version is serialized signed in its sealed form and read back through the encrypted
    // key, so the sealed tree holds what the key holder would send.
    for (const Version& v : c.sealed_side) {
      BencEntity form;
      form.init_dict();
      make_entry(*keys.rw, v)->SerializeSigned(form, true, *keys.rw);
      SyncFileEntry e(*enc, qstring(kRoot), form, false);
      ASSERT_NE(sealed.AddOrUpdateEntry(e), nullptr);
    }
    // The sealed side is the requester. Its responder is replaced by a controller over the
    // encrypted tree, flagged as encrypted and using the folder key.
    BackToBack b(sealed, encrypted, enc, keys.rw);
    b.responder =
        std::make_unique<SyncFolderMergeController>(&encrypted, true, SyncFolderMergeController::kResponder, keys.rw,
                                                    qstring(kRoot), true, zero, 0x02000000, PeerID(zero));
    b.keep = true;
    // keep without apply: the entries each side takes are only collected.
    Outcome o = b.Run(nullptr, nullptr, false);
    EXPECT_EQ(o.Flow(), c.flow);
    EXPECT_FALSE(o.requester_failed || o.responder_failed);
    ASSERT_EQ(b.kept_by_responder.size(), c.plain_accepts);
    ASSERT_EQ(b.kept_by_requester.size(), c.sealed_accepts);
    // The key holder reads the taken entry back in the clear.
    if (c.plain_accepts) {
      // Read back in the clear, at its plain path.
      EXPECT_EQ(b.kept_by_responder[0]->GetLogicalPath(), "d1/d2/d3/f");
      EXPECT_EQ(b.kept_by_responder[0]->GetFileHash()[0], 0x22);
    }
    if (c.sealed_accepts) {
      EXPECT_NE(b.kept_by_requester[0]->GetEncryptedPart(), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// From a merge to the disk

// One merge of a files controller's tree (the requester) with a peer's
// tree: the entries the folder accepted, and how many the peer took.
struct WithPeer {
  // False once a ProcessMessage call has failed, which stops the loop.
  bool ok = true;
  std::vector<std::unique_ptr<SyncFileEntry>> accepted;
  size_t peer_took = 0;
};
// Drives the two controllers directly: the requester's first message goes to the responder, and
// replies then alternate sides. The loop ends at a reply with no 'm' or at a failure. After each
// step the requester's accepted entries are moved out, while the responder's are only counted, and
// the core lock is held throughout.
WithPeer merge_with_peer(controller_test::Harness& h, SyncFilesController* c, SyncFileEntryTree& peer) {
  WithPeer out;
  uint8_t zero[20] = {};
  CoreLock lock;
  SyncFolderMergeController requester(c->GetTree(), false, SyncFolderMergeController::kRequester, h.key,
                                      qstring(h.root.c_str()), false, zero, 0x02000000, PeerID(zero));
  SyncFolderMergeController responder(&peer, false, SyncFolderMergeController::kResponder, h.key, qstring(kRoot), true,
                                      zero, 0x02000000, PeerID(zero));
  BencEntity message;
  requester.MakeInitialRequest(message);
  // false: the first message goes to the responder.
  bool to_requester = false;
  while (message.find("m") && out.ok) {
    BencEntity reply;
    // ProcessMessage is given no requests here.
    out.ok = (to_requester ? requester : responder).ProcessMessage(message, reply, nullptr, nullptr);
    // Taken after every step, so each accepted entry is moved out once.
    for (auto& e : requester.TakeAcceptedEntries()) out.accepted.push_back(std::move(e));
    out.peer_took += responder.TakeAcceptedEntries().size();
    message = std::move(reply);
    to_requester = !to_requester;
  }
  return out;
}

// The entries a merge accepts go to the files controller of a real folder,
// whose remote entry jobs put them on disk.
TEST(MergeTest, AcceptedEntriesReachTheDiskThroughTheFilesController) {
  entry_test::ThisDevice device;
  controller_test::Harness h;
  h.Start();
  auto c = h.MakeNew();
  h.Barrier();
  SyncFileEntryTree peer{qstring(kRoot)};
  // Four kinds of entry, all accepted in one merge: a folder, a symlink, a subfolder and an empty
  // file.
  for (const Version& v : {Folder("docs"), Version{.path = "docs/l", .type = SyncFileEntry::kSymlink},
                           Folder("docs/sub"), Version{.path = "docs/sub/e", .type = SyncFileEntry::kEmpty}})
    ASSERT_NE(put(peer, *h.key, v), nullptr) << v.path;
  WithPeer merged = merge_with_peer(h, c.get(), peer);
  ASSERT_TRUE(merged.ok);
  ASSERT_EQ(merged.accepted.size(), 4u);
  {
    CoreLock lock;
    // Handed to the files controller under the core lock, as entries from a peer are; the remote
    // address is left empty.
    c->OnFilesFromRemote(merged.accepted, 0, SockAddr());
  }
  // Polls for up to 30 s, letting the harness run between checks, until the deepest entry exists;
  // the other entries are checked after that.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string sub = h.Path("docs/sub/e");
  struct stat st;
  while (lstat(sub.c_str(), &st) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    h.Barrier();
  }
  // lstat looks at the link itself rather than at what it points to.
  ASSERT_EQ(lstat(h.Path("docs/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  CoreLock lock;
  // The folder's tree ends equal to the peer's.
  EXPECT_EQ(hash20(c->GetTree()->GetTreeHash()), hash20(peer.GetTreeHash()));
}

// A peer deletes a file held here: the file goes to the archive, and the
// process is killed before anything more is stored. After the restart the
// deletion is still the peer's, with its owner and time, so the file the
// peer's user made again while this device was down is newer, and taken.
// Had the restart recorded the file's absence as its own removal, timed at
// the restart, that file would lose to it and be deleted on the peer.
TEST(MergeTest, APeersDeletionStaysThePeersThroughAKill) {
  entry_test::ThisDevice device;
  // Deleted files go to the folder's archive.
  struct Archive {
    // Sets use_synctrash_folder for this test and puts back the earlier value when the scope ends.
    Archive() : was(g_settings.use_synctrash_folder) { g_settings.use_synctrash_folder = true; }
    ~Archive() { g_settings.use_synctrash_folder = was; }
    bool was;
  } archive;
  controller_test::Harness h;
  h.Start();
  auto c = h.MakeNew();
  h.Barrier();
  write_file(h.Path("f"), "held here");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added f"}));
  h.Idle(c.get());
  const int64_t now = seconds_clock();
  {
    // The file was made here a while ago.
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath("f");
    ASSERT_NE(e, nullptr);
    // The entry is dated 1000 s back and signed again, so the peer's deletion at now - 500 is
    // newer and wins.
    e->SetTime(now - 1000);
    h.key->SignEntry(*e, false);
    c->SaveChangedEntries(true);
  }
  SyncFileEntryTree peer{qstring(kRoot)};
  // The peer's record: f deleted at now - 500, with owner time 9.
  ASSERT_NE(put(peer, *h.key, {.path = "f", .time = now - 500, .otime = 9, .state = SyncFileEntry::kDeleted}), nullptr);
  // The kill leaves the database as the file is about to go.
  static SyncFilesController* killed;
  // killed and at_kill are static so that the hook, a lambda that captures nothing, can reach
  // them.
  static controller_test::DatabaseFiles at_kill;
  killed = c.get();
  at_kill.clear();
  SetFileEntryJobStepForTest([](const char* step, const qstring&) {
    CoreLock lock;
    // At the archive step, takes a copy of the database once, as it stands before the move; later
    // steps keep that first copy.
    if (strcmp(step, "archive") == 0 && at_kill.empty()) at_kill = controller_test::database_as_of_now(killed);
    return 0;
  });
  WithPeer deletion = merge_with_peer(h, c.get(), peer);
  ASSERT_TRUE(deletion.ok);
  ASSERT_EQ(deletion.accepted.size(), 1u);
  {
    CoreLock lock;
    c->OnFilesFromRemote(deletion.accepted, 0, SockAddr());
  }
  h.Idle(c.get());
  SetFileEntryJobStepForTest(nullptr);
  ASSERT_FALSE(at_kill.empty());
  // The deleted file's contents are in the archive.
  EXPECT_EQ(read_file(h.Path(".sync/Archive/f"), "<none>"), "held here");

  // The folder's settings are kept, the controller is dropped and the database is put back as it
  // was at the kill, before reloading.
  BencEntity saved = h.SavedSettings(c.get());
  h.Drop(c);
  controller_test::put_back(at_kill);
  h.folder.Clear();
  auto again = h.Reload(saved);
  again->StartPeriodicScan();
  // Waits for a full scan, which finds f absent from the disk.
  ASSERT_TRUE(controller_test::eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
  {
    CoreLock lock;
    // Queued file-system errors are also processed before the check.
    again->QueueFsErrorEntries();
  }
  h.Idle(again.get());
  // No 'removed f' event: the restart does not record the absence as a removal of its own.
  EXPECT_EQ(h.folder.CountOf("removed f"), 0);

  // The peer's user made f again at now - 100, with owner time 10.
  ASSERT_NE(put(peer, *h.key, {.path = "f", .time = now - 100, .otime = 10}), nullptr);
  WithPeer again_made = merge_with_peer(h, again.get(), peer);
  ASSERT_TRUE(again_made.ok);
  // The new file is taken and nothing goes back, because f's record here is still the peer's
  // deletion at now - 500, which is older than now - 100.
  EXPECT_EQ(again_made.accepted.size(), 1u);
  EXPECT_EQ(again_made.peer_took, 0u);
}
