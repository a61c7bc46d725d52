// Master-folder records and their files: what each record reads and writes,
// which records are usable, the record-file rule (unknown keys survive), the
// reader's refusals (size cap, links, trailing bytes, wrong types) and a
// write that fails part-way leaving the old record whole.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "identity/MdDeviceRecords.h"
#include "identity/MdFolderRecords.h"
#include "identity/MdRecordFile.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

BencEntity Parse(const std::string& text) {
  BencEntity e;
  EXPECT_EQ(e.parse(text.data(), text.data() + text.size()), text.data() + text.size()) << text;
  return e;
}

std::string Bytes(const BencEntity& e) {
  size_t n = 0;
  char* p = e.serialize(&n);
  std::string out(p, n);
  free(p);
  return out;
}

MdFolderInfo Folder(int64_t id, const char* name, int32_t status) {
  MdFolderInfo f;
  f.id = id;
  f.name = name;
  f.status = status;
  f.key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
  return f;
}

TEST(MdRecords, FolderFileKeepsUnknownKeysAndRoundTrips) {
  TempDir dir;
  std::string path = dir / "info.dat";
  MdFolderInfo f = Folder(-5, "Photos", 1);
  f.create_time = 1700000000;
  BencEntity first;
  first.init_dict();
  // The file starts as a full saved record plus one key that MdFolderInfo does not know, so the
  // later rewrite shows whether foreign keys are dropped.
  f.Save(first);
  first.set_string("later_key", "kept");
  write_file(path, Bytes(first));

  f.name = "Pictures";
  // Only the name changes between the two writes; the rewrite goes over the existing file rather
  // than a blank dictionary, which is why later_key is still read back below.
  ASSERT_TRUE(WriteRecordFile(dir.path().c_str(), "info.dat", f));
  BencEntity back;
  ASSERT_TRUE(LoadBencodeFile(dir.path().c_str(), "info.dat", &back));
  EXPECT_EQ(back.get_string("later_key"), "kept");
  MdFolderInfo loaded;
  ASSERT_EQ(loaded.Load(back), 0);
  // Load leaves the record clean even though every field was just assigned.
  EXPECT_FALSE(loaded.IsDirty());
  // The negative id -5 survives the round trip as a signed value.
  EXPECT_EQ(loaded.id, -5);
  EXPECT_EQ(loaded.name, "Pictures");
  EXPECT_EQ(loaded.status, 1);
  EXPECT_EQ(loaded.create_time, 1700000000);
  ASSERT_TRUE(loaded.key);
  // Keys are compared by their secret text, since the loaded key is a separate object built from
  // the file.
  EXPECT_EQ(loaded.key->GetSecret()->GetText(), f.key->GetSecret()->GetText());
}

// The rows show the rules: status 0 and 1 are valid and 2 is not, id 0 is invalid while a negative
// id is valid, and an empty name is invalid.
TEST(MdRecords, FolderValidityTable) {
  struct Row {
    int64_t id;
    const char* name;
    int32_t status;
    bool valid;
  } rows[] = {{7, "a", 0, true},  {7, "a", 1, true}, {7, "a", 2, false},
              {0, "a", 0, false}, {7, "", 0, false}, {-5, "a", 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.id << " '" << r.name << "' " << r.status);
    EXPECT_EQ(Folder(r.id, r.name, r.status).IsValid(), r.valid);
  }
  // A record that passes every row rule but has no key is still invalid.
  MdFolderInfo keyless = Folder(7, "a", 0);
  keyless.key.reset();
  EXPECT_FALSE(keyless.IsValid());
  // A record whose key does not make a key fails to load.
  MdFolderInfo bad;
  EXPECT_NE(bad.Load(Parse("d3:keyd6:secret3:abce2:idi7e4:name1:ae")), 0);
}

TEST(MdRecords, FieldsOfAnotherTypeFailTheLoad) {
  // Worked widths: 4294967297 is 2^32+1 and -4294967295 is -(2^32-1), and both have low 32 bits
  // equal to 1; Load must refuse them rather than truncate.
  const char* cases[] = {
      "d2:id3:abce",           // folder mode id as text
      "d4:modeli1eee",         // mode as a list
      "d5:addedde4:modei1ee",  // added as a dictionary
      // Numbers past a 32-bit field: cut, they would read as mode 1.
      "d2:idi7e4:modei4294967297ee",
      "d2:idi7e4:modei-4294967295ee",
  };
  for (const char* c : cases) {
    // A fresh mode for each case, so no field left from an earlier case can hide a failure.
    MdFolderMode m;
    EXPECT_NE(m.Load(Parse(c)), 0) << c;
  }
  MdDeviceInfo d;
  // The name is an integer here, so the device load fails even beside a 32-character Base32 peer
  // id.
  EXPECT_NE(d.Load(Parse("d4:namei5e6:peerid32:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAe")), 0);
  MdRequestInfo q;
  // permissions arrives as the text 2 instead of an integer.
  EXPECT_NE(q.Load(Parse("d6:invite3:abc11:permissions1:2e")), 0);
  MdInviteInfo i;
  // key arrives as an integer instead of text.
  EXPECT_NE(i.Load(Parse("d3:keyi1e9:validTilli5ee")), 0);
  // A status past 32 bits would read as a live folder (0).
  BencEntity folder;
  folder.init_dict();
  // Starting from a valid saved folder leaves the oversized status as the only fault.
  Folder(7, "a", 1).Save(folder);
  folder.erase("status");
  // 1 << 32 is 4294967296, whose low 32 bits are all zero.
  folder.set_int64("status", int64_t{1} << 32);
  MdFolderInfo cut;
  EXPECT_NE(cut.Load(folder), 0);
  // A 5000-byte name is refused even though the one-character peer id beside it loads in the
  // device table below.
  std::string long_name = "d4:name5000:" + std::string(5000, 'x') + "6:peerid1:Ae";
  EXPECT_NE(d.Load(Parse(long_name)), 0);
}

// An access list beside an unmanaged key, as another device may write it,
// loads without the list and reports no fault of this program.
TEST(MdRecords, AListBesideAnUnmanagedKeyIsLeftUnused) {
  BencEntity with_list;
  with_list.init_dict();
  Folder(7, "a", 0).Save(with_list);
  // The acl entry is a dictionary placed beside the unmanaged key that Folder made.
  with_list.set_dict("acl")->set_string("entries", "x");
  // Snapshot of the assert counter, so the check below catches any assertion raised inside Load
  // and not only its return code.
  const uint64_t asserts = assert_failed_count();
  MdFolderInfo listed;
  EXPECT_EQ(listed.Load(with_list), 0);
  // The list is dropped rather than attached to the record.
  EXPECT_EQ(listed.acl, nullptr);
  EXPECT_EQ(assert_failed_count(), asserts);
}

TEST(MdRecords, InvitationsAndRequestsAddOncePerKey) {
  // The fake clock holds seconds_clock still, so now stays the current second until
  // advance_seconds moves it.
  FakeClock clock;
  int64_t now = seconds_clock();
  MdFolderInfo f = Folder(3, "f", 0);
  // Starting clean makes the dirty checks below reflect only what AddInvite did.
  f.ClearDirty();
  auto invite = [&](const char* key, int64_t valid_till) {
    MdInviteInfo i;
    i.key = key;
    i.valid_till = valid_till;
    i.invite.init_dict();
    return i;
  };
  f.AddInvite(invite("KEYA", now));  // expires this second: refused
  EXPECT_TRUE(f.invites.empty());
  EXPECT_FALSE(f.IsDirty());
  f.AddInvite(invite("KEYA", now + 1));
  // The same key again with a later expiry is ignored: the first accepted entry, valid till now+1,
  // stays.
  f.AddInvite(invite("KEYA", now + 100));
  EXPECT_EQ(f.invites.size(), 1u);
  EXPECT_EQ(f.invites[0].valid_till, now + 1);
  EXPECT_TRUE(f.IsDirty());
  MdInviteInfo no_dict = invite("KEYB", now + 5);
  // With its invite dictionary freed the entry is refused, so the count stays 1.
  no_dict.invite.free();
  f.AddInvite(no_dict);
  EXPECT_EQ(f.invites.size(), 1u);
  // After one second the clock reads now+1, equal to valid_till, and the invite is no longer
  // usable: usable means strictly before valid_till, matching the refusal at now.
  clock.advance_seconds(1);
  EXPECT_FALSE(f.invites[0].IsUsable(seconds_clock()));

  MdRequestInfo q;
  q.user_id = "XYZ";
  q.invite = "abc";
  q.permissions = 1;
  f.AddRequest(q);
  q.permissions = 3;
  // The second request has the same user id and invite, so it is dropped and the first permissions
  // value, 1, remains.
  f.AddRequest(q);
  ASSERT_EQ(f.requests.size(), 1u);
  EXPECT_EQ(f.requests[0].permissions, 1);
}

// def_mode is derived: an explicit def_mode of 1 wins over aod, aod 1 gives 2 when def_mode is
// absent or -1, and with neither it stays -1; last_seen is -1 in every row.
TEST(MdRecords, DeviceRecordTable) {
  struct Row {
    const char* what;
    std::string dict;
    int32_t def_mode;
  } rows[] = {
      {"aod without def_mode", "d3:aodi1e4:name1:n6:peerid1:Ae", 2},
      {"def_mode wins over aod", "d3:aodi1e8:def_modei1e4:name1:n6:peerid1:Ae", 1},
      {"def_mode -1 and aod", "d3:aodi1e8:def_modei-1e4:name1:n6:peerid1:Ae", 2},
      {"neither", "d4:name1:n6:peerid1:Ae", -1},
  };
  for (const Row& r : rows) {
    MdDeviceInfo d;
    ASSERT_EQ(d.Load(Parse(r.dict)), 0) << r.what;
    EXPECT_EQ(d.def_mode, r.def_mode) << r.what;
    EXPECT_EQ(d.last_seen, -1) << r.what;
  }

  // Hexadecimal and Base32 ids load to the same device; saving writes Base32.
  PeerID id;
  // Fills each byte with i*13+1 so the id is non-zero and every byte differs.
  for (size_t i = 0; i < PeerID::kSize; i++) id.data()[i] = static_cast<uint8_t>(i * 13 + 1);
  MdDeviceInfo hex, b32;
  // 40 hex characters and 32 Base32 characters encode the same 20 bytes.
  ASSERT_EQ(hex.Load(Parse("d4:name1:n6:peerid40:" + std::string(id.ToHex().c_str()) + "e")), 0);
  ASSERT_EQ(b32.Load(Parse("d4:name1:n6:peerid32:" + std::string(id.ToBase32().c_str()) + "e")), 0);
  EXPECT_EQ(hex.peer_id, id);
  EXPECT_EQ(b32.peer_id, id);
  BencEntity out;
  out.init_dict();
  hex.Save(out);
  // Save writes Base32 even for a record read from hex.
  EXPECT_EQ(out.get_string("peerid"), id.ToBase32());

  // A disconnected device writes two keys and reads nothing else.
  MdDeviceInfo left = b32;
  left.name = "kept";
  left.cur_version = 5;
  left.disconnected = true;
  BencEntity small;
  small.init_dict();
  left.Save(small);
  // Only disconnected and peerid are written, in sorted key order, however many other fields hold
  // values.
  EXPECT_EQ(Bytes(small), "d12:disconnectedi1e6:peerid32:" + std::string(id.ToBase32().c_str()) + "e");
  // The dictionary offers a new name and version, but the disconnected record ignores them and
  // keeps kept and 5.
  ASSERT_EQ(left.Load(Parse("d12:disconnectedi1e11:cur_versioni9e4:name3:new6:peerid32:" +
                            std::string(id.ToBase32().c_str()) + "e")),
            0);
  EXPECT_EQ(left.name, "kept");
  EXPECT_EQ(left.cur_version, 5u);
  EXPECT_TRUE(left.IsValid());

  // The name diff: written whenever the name differs from the device's file.
  MdDeviceInfo renamed = b32;
  renamed.name = "new";
  BencEntity diff;
  diff.init_dict();
  // The base file names the device old, so the diff carries the new name.
  renamed.SaveDiff(Parse("d4:name3:olde"), diff);
  EXPECT_EQ(diff.get_string("name"), "new");
  BencEntity none;
  none.init_dict();
  // When the base already holds new, the diff gets no name key at all.
  renamed.SaveDiff(Parse("d4:name3:newe"), none);
  EXPECT_EQ(none.find("name"), nullptr);
  MdDeviceInfo merged;
  // The diff's name wins over the base's.
  ASSERT_EQ(merged.LoadDiff(Parse("d4:name3:old6:peerid1:Ae"), diff), 0);
  EXPECT_EQ(merged.name, "new");
}

// Folders 1 and 3 have status 0 and folder 2 status 1; the device already holds mode 2 for folder
// 3.
TEST(MdRecords, FillDefaultModeForFolders) {
  std::vector<MdFolderInfo> folders = {Folder(1, "a", 0), Folder(2, "b", 1), Folder(3, "c", 0)};
  struct Row {
    int32_t def_mode;
    bool added;
  } rows[] = {{0, false}, {1, true}, {2, true}};
  // For each def_mode the entry filled for folder 1 takes that mode, and added follows it: 0 gives
  // false, 1 and 2 give true.
  for (const Row& r : rows) {
    MdDeviceInfo d;
    d.def_mode = r.def_mode;
    MdFolderMode has;
    has.id = 3;
    has.mode = 2;
    has.added = true;
    d.SetFolderMode(has);
    FillDefaultModeForFolders(d, folders);
    ASSERT_EQ(d.folder_modes.size(), 2u) << r.def_mode;  // folder 2 is removed
    const MdFolderMode* m = d.FindFolderMode(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, r.def_mode);
    EXPECT_EQ(m->added, r.added);
    // The filled entry is not marked dirty.
    EXPECT_FALSE(m->IsDirty());
    EXPECT_EQ(d.FindFolderMode(3)->mode, 2);  // kept as it was
  }
}

// File-name texts: the 32-character Base32 text is both a key and a user id; a suffix of @host
// with a numeric port, or @address, still makes a key but no user id; lower case, dots, slashes,
// climbing paths, a non-numeric port, empty text and Base64 are refused by both.
TEST(MdRecords, FileNameTextsTable) {
  struct Row {
    const char* text;
    bool key;
    bool user;
  } rows[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true, true},
      {"ABCD@example.org:3000", true, false},
      {"ABCD@10.0.0.5", true, false},
      {"../ABCD", false, false},
      {"AB/CD", false, false},
      {"ABCD@../../x:1", false, false},
      {"ABCD@host:12ab", false, false},
      {"abcd", false, false},
      {"", false, false},
      {".", false, false},
      {"AB+C/D==", false, false},  // a first-generation Base64 key
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IsRecordKeyText(r.text), r.key) << r.text;
    EXPECT_EQ(IsRecordUserId(r.text), r.user) << r.text;
  }
}

// A read succeeds only for a regular file holding exactly one dictionary under the cap.
TEST(MdRecords, ReaderRefusals) {
  TempDir dir;
  std::string ok = dir / "ok.dat";
  write_file(ok, "d1:ai1ee");
  BencEntity out;
  EXPECT_TRUE(LoadBencodeFile(dir.path().c_str(), "ok.dat", &out));
  // The cap row holds a string of kMaxRecordFileSize bytes plus its header, so the file is
  // well-formed bencoding yet larger than the cap.
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"a list", "li1ee"},
      {"bytes after the dictionary", "d1:ai1eex"},
      {"truncated", "d1:ai1e"},
      {"above the cap", "d1:a" + std::to_string(kMaxRecordFileSize) + ":" + std::string(kMaxRecordFileSize, 'x') + "e"},
  };
  for (const Row& r : rows) {
    // Every row overwrites the same file, so each load sees only that row's bytes.
    std::string path = dir / "bad.dat";
    write_file(path, r.bytes);
    BencEntity e;
    EXPECT_FALSE(LoadBencodeFile(dir.path().c_str(), "bad.dat", &e)) << r.what;
  }
  std::string link = dir / "link.dat";
  // The link points at a file that loads, so the refusal comes from the link itself.
  ASSERT_EQ(symlink(ok.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadBencodeFile(dir.path().c_str(), "link.dat", &out));
  EXPECT_FALSE(LoadBencodeFile(dir.path().c_str(), "missing.dat", &out));
}

// Other devices' files may hold links: nothing below the root is read or
// written through one, so a record never lands outside the folder.
TEST(MdRecords, NothingIsReadOrWrittenThroughALink) {
  TempDir root, elsewhere;
  write_file(elsewhere / "info.dat", "d4:name6:secrete");
  // sub inside the root is a link to another directory holding a readable record.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (root / "sub").c_str()), 0);
  BencEntity out;
  // Each call below reaches its target through sub and is refused: read, overwrite, create, delete
  // and make directory.
  EXPECT_FALSE(LoadBencodeFile(root.path().c_str(), "sub/info.dat", &out));
  BencEntity dict;
  dict.init_dict();
  dict.set_string("name", "new");
  EXPECT_FALSE(SaveBencodeFile(root.path().c_str(), "sub/info.dat", dict));
  EXPECT_FALSE(SaveBencodeFile(root.path().c_str(), "sub/other.dat", dict));
  EXPECT_FALSE(DeleteRecordFile(root.path().c_str(), "sub/info.dat"));
  EXPECT_FALSE(MakeRecordDirectory(root.path().c_str(), "sub/made"));
  EXPECT_EQ(read_file(elsewhere / "info.dat"), "d4:name6:secrete");
  EXPECT_FALSE(file_exists(elsewhere / "other.dat"));
  EXPECT_FALSE(file_exists(elsewhere / "made"));
  // A link as the record's own name is replaced, not written through.
  ASSERT_EQ(symlink((elsewhere / "info.dat").c_str(), (root / "rec.dat").c_str()), 0);
  // The save replaces rec.dat, a link to the other directory's file, with a regular file, so the
  // target's bytes are untouched.
  EXPECT_TRUE(SaveBencodeFile(root.path().c_str(), "rec.dat", dict));
  EXPECT_EQ(read_file(elsewhere / "info.dat"), "d4:name6:secrete");
  // The reader refuses links, so this success shows rec.dat is now a plain file.
  EXPECT_TRUE(LoadBencodeFile(root.path().c_str(), "rec.dat", &out));
}

// A write that stops part-way (the file-size limit cuts it short, as a full
// disk would) fails, and the record keeps its old content.
TEST(MdRecords, ShortWriteLeavesTheOldRecord) {
  TempDir dir;
  std::string path = dir / "info.dat";
  const std::string old_bytes = "d4:name3:olde";
  write_file(path, old_bytes);
  // The size limit and signal setting below apply to the child only, leaving the test process
  // unrestricted.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // 64 bytes is far below the 4096-byte name, so the new record cannot be written whole.
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    BencEntity big;
    big.init_dict();
    big.set_string("name", std::string(4096, 'n').c_str());
    bool saved = SaveBencodeFile(dir.path().c_str(), "info.dat", big);
    // Exit 0 means the save reported failure, the expected outcome; 1 means a cut-short write
    // claimed success.
    _exit(saved ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A death by signal would mean the child ended before it could report.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as saved";
  EXPECT_EQ(read_file(path), old_bytes);
  // No temporary file is left behind.
  std::string listing = dir / ".sync";
  int files = 0;
  // Counts entries under .sync whose names do not start with a dot, which skips . and ..; a
  // missing directory counts as none.
  if (DIR* d = opendir(listing.c_str())) {
    while (dirent* e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(files, 0);
}

}  // namespace
