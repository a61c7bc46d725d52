// Tests of the bencoded form of file entries: both forms round-trip for every
// kind, what each form shows and seals, the verbatim encrypted part of devices
// without the content key, unknown keys, and peer dictionaries that must be
// refused or read without over-reading.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "crypto/aes.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "tests/common/log_capture.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

// Every kind from entry_kinds is read with the writer key, put in its signed form, read back with
// the reader key and compared field by field. The last check signs the read-back entry again and
// must get the same bytes. So even the read-only reader keeps everything needed to reproduce an
// encrypted entry exactly.
TEST(EntryBencodedForm, EveryKindRoundTripsInBothForms) {
  ThisDevice me;
  KeyFamily f = v3_family();
  struct Form {
    const char* name;
    std::shared_ptr<FolderKey> writer, reader;
    bool encrypt;
  } forms[] = {
      {"plain, second generation", v2_key(), v2_key(), false},
      {"encrypted, read by the read-write key", f.rw, f.rw, true},
      {"encrypted, read by the read-only key", f.rw, f.ro, true},
  };
  for (const Form& form : forms) {
    for (const PlainEntry& kind : entry_kinds()) {
      auto e = read_entry(*form.writer, kind.Dict());
      std::string what = std::string(form.name) + " / " + SyncFileEntry::TypeName(e->GetType());
      // An invalid start would make the round trip compare two invalid entries and pass.
      ASSERT_NE(e->GetState(), SyncFileEntry::kInvalid) << what;
      std::string bytes = signed_form(*e, form.encrypt, *form.writer);
      auto back = read_entry(*form.reader, parsed(bytes));
      ASSERT_EQ(back->GetState(), e->GetState()) << what;
      EXPECT_EQ(back->GetType(), e->GetType()) << what;
      EXPECT_EQ(back->GetTime(), e->GetTime()) << what;
      EXPECT_EQ(back->GetMTime(), e->GetMTime()) << what;
      EXPECT_EQ(back->GetPerm(), e->GetPerm()) << what;
      EXPECT_EQ(back->GetSize(), e->GetSize()) << what;
      EXPECT_EQ(back->GetPieceCount(), e->GetPieceCount()) << what;
      EXPECT_EQ(back->GetLinkContent(), e->GetLinkContent()) << what;
      EXPECT_EQ(back->GetLogicalPath(), e->GetLogicalPath()) << what;
      EXPECT_EQ(memcmp(back->GetOwner(), e->GetOwner(), 20), 0) << what;
      EXPECT_EQ(memcmp(back->GetInfoHash(), e->GetInfoHash(), 20), 0) << what;
      // Reading back adds no unknown keys to an entry that had none.
      EXPECT_EQ(back->GetExtraFields(), nullptr) << what;
      EXPECT_EQ(signed_form(*back, form.encrypt, *form.writer), bytes) << what;
    }
  }
}

TEST(EntryBencodedForm, WhatThePlainFormShows) {
  ThisDevice me;
  auto key = v2_key();
  // An empty file goes out as a file of size 0 and comes back empty.
  auto empty = read_entry(*key, PlainEntry{.size = 0}.Dict());
  EXPECT_EQ(empty->GetType(), SyncFileEntry::kEmpty);
  BencEntity d = parsed(main_form(*empty, false, *key));
  EXPECT_EQ(d.get_int("type"), 1);
  EXPECT_EQ(d.get_int("size", -1), 0);
  EXPECT_EQ(d.find("hash"), nullptr);
  EXPECT_EQ(d.find("npieces"), nullptr);

  // A stream shows its size but no time and no permissions.
  auto stream = read_entry(*key, PlainEntry{.type = SyncFileEntry::kStream, .size = 5, .pieces = 1}.Dict());
  ASSERT_EQ(stream->GetState(), SyncFileEntry::kCreated);
  // A stream keeps no time on disk, so it reads back as -1, and the plain form leaves out mtime
  // and perm.
  EXPECT_EQ(stream->GetMTime(), -1);
  d = parsed(main_form(*stream, false, *key));
  EXPECT_EQ(d.get_int("size"), 5);
  EXPECT_EQ(d.find("mtime"), nullptr);
  EXPECT_EQ(d.find("perm"), nullptr);

  // A folder's time on disk is no peer's business: it reads the current time.
  FakeClock clock;
  // The folder is read while a FakeClock is in scope. Its mtime is compared with seconds_clock(),
  // not with any value from the dictionary.
  auto folder = read_entry(*key, PlainEntry{.path = {"d"}, .type = SyncFileEntry::kFolder}.Dict());
  EXPECT_EQ(folder->GetMTime(), seconds_clock());
  EXPECT_EQ(parsed(main_form(*folder, false, *key)).find("mtime"), nullptr);

  // A version without an owner time is sent without one; with one, the owner.
  auto unsigned_file = read_entry(*key, PlainEntry{.otime = 0}.Dict());
  d = parsed(main_form(*unsigned_file, false, *key));
  EXPECT_EQ(d.find("otime"), nullptr);
  EXPECT_NE(d.find("owner"), nullptr);
}

TEST(EntryBencodedForm, TheEncryptedFormIsDeterministicAndSealsWhatAnObjectIs) {
  ThisDevice me;
  KeyFamily f = v3_family();
  auto link = read_entry(*f.rw, PlainEntry{.path = {"l"}, .type = SyncFileEntry::kSymlink, .otime = 0}.Dict());
  // Encoding the same entry twice gives equal bytes, so nothing that changes per call goes into
  // the sealed part or the encrypted names.
  std::string once = main_form(*link, true, *f.rw);
  EXPECT_EQ(main_form(*link, true, *f.rw), once);

  BencEntity d = parsed(once);
  // The clear part shows every entry as a file of size 0 with perm 420 (octal 0644). The real
  // type, the link target and the time on disk are only in the sealed part.
  EXPECT_EQ(d.get_int("type"), 1);
  EXPECT_EQ(d.get_int("size", -1), 0);
  EXPECT_EQ(d.get_int("perm"), 420);
  EXPECT_EQ(d.find("link"), nullptr);
  EXPECT_EQ(d.find("mtime"), nullptr);
  // Without an owner time the owner is inside the sealed part only.
  EXPECT_EQ(d.find("owner"), nullptr);
  EXPECT_EQ(d.find("otime"), nullptr);
  size_t n = 0;
  ASSERT_NE(d.get_bytes("epart", &n), nullptr);
  // The sealed part is an 8-byte prefix followed by whole 16-byte AES blocks, the same layout
  // sealed_with builds below.
  EXPECT_EQ((n - 8) % 16, 0u);
  std::string name(d.get_list("path")->list_get_string(0));
  // Path components go out encrypted, so the first one is not the plain name.
  EXPECT_NE(name, "l");

  // Only the time moved: the sealed part changes with it.
  link->SetTime(link->GetTime() + 1);
  BencEntity later = parsed(main_form(*link, true, *f.rw));
  EXPECT_NE(std::string(later.get_bytes("epart")), std::string(d.get_bytes("epart")));
  EXPECT_EQ(std::string(later.get_list("path")->list_get_string(0)), name);
}

// A device holding f.enc receives only the main dictionary. It must keep the sealed part as bytes
// and give it back unchanged, both in its own main form and after a save and load through the
// binary record.
TEST(EntryBencodedForm, ADeviceWithoutTheContentKeyPassesThePartOnUnchanged) {
  ThisDevice me;
  KeyFamily f = v3_family();
  for (const PlainEntry& kind : entry_kinds()) {
    auto original = read_entry(*f.rw, kind.Dict());
    std::string main = main_form(*original, true, *f.rw);
    BencEntity received;
    received.init_dict();
    BencEntity m = parsed(main);
    received.insert("main", m);

    auto kept = read_entry(*f.enc, received);
    std::string what = SyncFileEntry::TypeName(original->GetType());
    ASSERT_NE(kept->GetState(), SyncFileEntry::kInvalid) << what;
    ASSERT_NE(kept->GetEncryptedPart(), nullptr) << what;
    // It cannot read the sealed mtime, so its mtime equals the entry's time.
    EXPECT_EQ(kept->GetMTime(), kept->GetTime()) << what;
    // Written back without encryption, the kept main is byte for byte the one received, sealed
    // part included.
    EXPECT_EQ(main_form(*kept, false, *f.enc), main) << what;
    // It derives the same identity of the version as the devices that read
    // it, except for a link, whose target it cannot know.
    if (original->GetType() != SyncFileEntry::kSymlink) {
      EXPECT_EQ(memcmp(kept->GetInfoHash(), original->GetInfoHash(), 20), 0) << what;
    }

    // And the binary record keeps the part for the next start.
    Vector<uint8_t> rec;
    kept->WriteBinary(rec);
    SyncFileEntry loaded;
    uint8_t h1[20], h2[20];
    // Construct rebuilds an entry from the binary record into loaded, filling the 20-byte buffers
    // h1 and h2. The rebuilt entry must still write the same main.
    ASSERT_TRUE(SyncFileEntry::Construct(loaded, rec.begin(), static_cast<size_t>(rec.size()), *f.enc, true, h1,
                                         nullptr, h2, nullptr));
    EXPECT_EQ(main_form(loaded, false, *f.enc), main) << what;
  }
}

TEST(EntryBencodedForm, UnknownKeysAreKeptAndWrittenBack) {
  ThisDevice me;
  KeyFamily f = v3_family();
  BencEntity dict = PlainEntry{}.Dict();
  dict.find("main")->set_int("future", 5);
  // An unknown key trips the assertion counter. The entry is still read, and it keeps the key
  // among its extra fields.
  uint64_t before = assert_failed_count();
  auto e = read_entry(*f.rw, dict);
  EXPECT_GT(assert_failed_count(), before);
  ASSERT_NE(e->GetExtraFields(), nullptr);
  EXPECT_EQ(parsed(main_form(*e, false, *f.rw)).get_int("future"), 5);

  // In the encrypted form they travel sealed, and come back from there.
  std::string sealed = signed_form(*e, true, *f.rw);
  EXPECT_EQ(parsed(sealed).find("main")->find("future"), nullptr);
  auto back = read_entry(*f.ro, parsed(sealed));
  ASSERT_NE(back->GetExtraFields(), nullptr);
  EXPECT_EQ(parsed(main_form(*back, false, *f.ro)).get_int("future"), 5);
}

TEST(EntryBencodedForm, PeerDictionariesThatMakeNoEntryAreRefused) {
  ThisDevice me;
  KeyFamily f = v3_family();
  // The first 16 bytes of the content key, used to make encrypted names and to seal parts by hand.
  uint8_t key[16];
  memcpy(key, f.rw->GetSecret()->GetContentKey().begin(), 16);
  auto encrypted_name = [&](const std::string& name) {
    Vector<uint8_t> iv;
    return std::string(SyncFileEntry::EncryptName(qstring(name.data(), name.size()), key, iv));
  };
  auto encrypted_bytes = [&](const std::string& bytes) { return first_component_of_bytes(bytes, key); };
  using Edit = std::function<void(BencEntity & outer, BencEntity & main)>;
  // Returns an edit that erases the path and sets a list of the given components, so bad names can
  // be put in one at a time.
  auto path = [](std::vector<std::string> names) {
    return [names](BencEntity&, BencEntity& m) {
      m.erase("path");
      BencEntity* p = m.set_list("path");
      for (const std::string& n : names) p->list_append_string(n.data(), static_cast<int64_t>(n.size()));
    };
  };
  // Returns an edit that erases one key of main and sets it to a 64-bit value, so out-of-range
  // numbers can be put in.
  auto set = [](const char* key, int64_t value) {
    return [key, value](BencEntity&, BencEntity& m) {
      m.erase(key);
      m.set_int64(key, value);
    };
  };
  // The encrypted form of the entry with one sealed field changed: the part
  // sealed again by hand, as a peer holding the key could.
  auto sealed_with = [&](const char* field, int64_t value) {
    BencEntity inner;
    inner.init_dict();
    inner.set_int64("type", SyncFileEntry::kFile);
    inner.set_int64("mtime", PlainEntry{}.mtime);
    inner.set_int64("perm", 420);
    inner.erase(field);
    inner.set_int64(field, value);
    std::string plain = bencoded(inner);
    Vector<uint8_t> data, iv;
    data.append(reinterpret_cast<const uint8_t*>(plain.data()), int64_t(plain.size()));
    AesPad(data);
    uint8_t prefix[8] = {1, 2, 3, 4, 5, 6, 7, 8}, zeros[8] = {};
    iv.append(prefix, 8);
    iv.append(zeros, 8);
    EXPECT_TRUE(AesCbcEncryptBuffer(data, key, iv));
    std::string part(reinterpret_cast<const char*>(prefix), 8);
    part.append(reinterpret_cast<const char*>(data.begin()), size_t(data.size()));
    BencEntity outer = parsed(signed_form(*read_entry(*f.rw, PlainEntry{}.Dict()), true, *f.rw));
    outer.find("main")->erase("epart");
    outer.find("main")->set_string("epart", part.data(), int64_t(part.size()));
    return outer;
  };
  // Each case starts from a valid entry, encrypted when marked, applies one edit, and expects the
  // entry to be refused with a log line holding the given text.
  struct Case {
    const char* name;
    bool encrypted;
    Edit edit;
    const char* log;
  } cases[] = {
      {"no main", false, [](BencEntity& o, BencEntity&) { o.erase("main"); }, "without main part"},
      {"no path", false, [](BencEntity&, BencEntity& m) { m.erase("path"); }, "without path list"},
      {"empty path", false, path({}), "bad path component"},
      {"empty component", false, path({"docs", ""}), "bad path component"},
      {"dot", false, path({"."}), "bad path component"},
      {"dot dot", false, path({"docs", ".."}), "bad path component"},
      {"slash", false, path({"a/b"}), "bad path component"},
      {"zero byte", false, path({std::string("..\0x", 4)}), "bad path component"},
      {"2049 bytes", false, path({std::string(2049, 'n')}), "bad path component"},
      {"257 levels", false, path(std::vector<std::string>(257, "d")), "bad path component"},
      {"control folder", false, path({".sync", "ID"}), "bad path component"},
      {"control folder itself", false, path({".sync"}), "bad path component"},
      {"encrypted control folder", true, path({encrypted_name(".sync")}), "bad path component"},
      {"not a string", false, [](BencEntity&, BencEntity& m) { m.get_list("path")->list_append_dict(); },
       "bad path component"},
      {"encrypted dot dot", true, path({encrypted_name("..")}), "bad path component"},
      {"encrypted garbage", true, path({"NOTBASE32!"}), "bad path component"},
      {"encrypted name holding a zero byte", true, path({encrypted_bytes(std::string("a\0b", 3))}),
       "bad path component"},
      {"sealed part of 8 bytes", true,
       [](BencEntity&, BencEntity& m) {
         // Eight bytes are the prefix with no AES block, while nine leave one byte that is not a
         // whole block, so the two cases fail at different checks.
         m.erase("epart");
         m.set_string("epart", "12345678", 8);
       },
       "bad encrypted part"},
      {"sealed part of 9 bytes", true,
       [](BencEntity&, BencEntity& m) {
         m.erase("epart");
         m.set_string("epart", "123456789", 9);
       },
       "failed to decrypt"},
      {"no time", false, [](BencEntity&, BencEntity& m) { m.erase("time"); }, "bad time"},
      {"no owner but an owner time", false, [](BencEntity&, BencEntity& m) { m.erase("owner"); }, "without file owner"},
      {"owner of 19 bytes", false,
       [](BencEntity&, BencEntity& m) {
         // An owner one byte short of 20 is reported the same as a missing owner.
         m.erase("owner");
         m.set_string("owner", std::string(19, 'o').data(), 19);
       },
       "without file owner"},
      {"hash of 19 bytes", false,
       [](BencEntity&, BencEntity& m) {
         m.erase("hash");
         m.set_string("hash", std::string(19, 'h').data(), 19);
       },
       "bad hash value"},
      {"pieces without size", false,
       [](BencEntity&, BencEntity& m) {
         // Size 0 while the default entry still lists its pieces.
         m.erase("size");
         m.set_int("size", 0);
       },
       "failed to parse size"},
      {"more pieces than bytes", false,
       [](BencEntity&, BencEntity& m) {
         m.erase("npieces");
         m.set_int("npieces", 70001);
       },
       "failed to parse size"},
      {"size -1", false, set("size", -1), "size out of range"},
      {"npieces -1", false, set("npieces", -1), "npieces out of range"},
      {"npieces above 32 bits", false, set("npieces", int64_t(1) << 32), "npieces out of range"},
      {"state 9", false, set("state", 9), "state out of range"},
      {"state 17 (a created entry in the low bits)", false, set("state", 17), "state out of range"},
      {"no state", false, [](BencEntity&, BencEntity& m) { m.erase("state"); }, "state out of range"},
      {"type 9", false, set("type", 9), "type out of range"},
      {"type 17 (a file in the low bits)", false, set("type", 17), "type out of range"},
      {"negative owner time", false, set("otime", -5), "otime out of range"},
      {"negative time", false, set("time", -2), "bad time"},
      {"perm -1", false, set("perm", -1), "perm out of range"},
      {"perm above 32 bits", false, set("perm", int64_t(1) << 32), "perm out of range"},
      {"sealed perm -1", true, [&](BencEntity& o, BencEntity&) { o = sealed_with("perm", -1); }, "perm out of range"},
      {"have -1", false, [](BencEntity& o, BencEntity&) { o.set_int("have", -1); }, "have out of range"},
      {"link without target", false,
       [](BencEntity&, BencEntity& m) {
         // A link type with no target anywhere in the plain form.
         m.erase("type");
         m.set_int("type", SyncFileEntry::kSymlink);
       },
       "bad symlink content"},
  };
  for (const Case& c : cases) {
    BencEntity outer = PlainEntry{}.Dict();
    // Encrypted cases first turn the valid entry into its signed encrypted form, so the edit lands
    // in the clear main of that form.
    if (c.encrypted) {
      auto e = read_entry(*f.rw, outer);
      outer = parsed(signed_form(*e, true, *f.rw));
    }
    // The edit gets the main dictionary as its second argument, or the outer one when there is no
    // main.
    c.edit(outer, *(outer.find("main") ? outer.find("main") : &outer));
    LogCapture log;
    auto e = read_entry(*f.rw, outer);
    EXPECT_EQ(e->GetState(), SyncFileEntry::kInvalid) << c.name;
    // Exactly one matching line: the entry is refused once, and for the expected reason.
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
  }

  // A caller that asks for the reason gets it, and the log stays quiet.
  {
    BencEntity outer = PlainEntry{}.Dict();
    set("size", -1)(outer, *outer.find("main"));
    LogCapture log;
    SyncFileEntry e;
    qstring why;
    // With a reason string passed, the message lands in why, with the bad value -1, and no
    // out-of-range line is logged.
    e.ReadBenc(*f.rw, outer, false, &why);
    EXPECT_EQ(e.GetState(), SyncFileEntry::kInvalid);
    EXPECT_NE(std::string(why).find("size out of range: -1"), std::string::npos) << why;
    EXPECT_EQ(log.Count("out of range"), 0);
  }

  // No more pieces are held than the content has.
  BencEntity outer = PlainEntry{}.Dict();
  // A have of 3 is read as 2, the content's piece count.
  outer.set_int("have", 3);
  EXPECT_EQ(read_entry(*f.rw, outer)->GetHaveCount(), 2u);

  // A name on disk from the outer dictionary obeys the same rule.
  outer = PlainEntry{}.Dict();
  // A conflict_name with .. components leaves the entry created but drops its stored name on disk.
  outer.set_string("conflict_name", "../../escape");
  auto renamed = read_entry(*f.rw, outer);
  EXPECT_EQ(renamed->GetState(), SyncFileEntry::kCreated);
  EXPECT_EQ(renamed->GetStoredNameOnDisk(), nullptr);
  // ... and never names the control folder at the top level.
  outer = PlainEntry{.path = {"top"}}.Dict();
  // .sync as the stored name at the top level is dropped the same way.
  outer.set_string("conflict_name", ".sync");
  renamed = read_entry(*f.rw, outer);
  EXPECT_EQ(renamed->GetState(), SyncFileEntry::kCreated);
  EXPECT_EQ(renamed->GetStoredNameOnDisk(), nullptr);
}

// Names up to 248 bytes are stored on disk as they are. Longer ones get a shorter stored name
// while GetName keeps the whole name, in both the plain and the encrypted form.
TEST(EntryBencodedForm, ANameKeepsItsBytesOnDiskWhereverTheFileSystemHoldsIt) {
  ThisDevice me;
  KeyFamily f = v3_family();
  struct Case {
    std::string name;
    std::string on_disk;  // empty: the name itself
  } cases[] = {
      {std::string(240, 'n') + ".txt", ""},  // 244 bytes
      {std::string(244, 'n') + ".txt", ""},  // 248 bytes: room for ".qvsc" and the like beside it
      {std::string(245, 'n') + ".txt", std::string(241, 'n') + ".txt"},
      {std::string(700, 'n'), std::string(245, 'n')},
      {std::string(2048, 'n'), std::string(245, 'n')},
  };
  // A 249-byte name is cut to 245 bytes and keeps its 4-byte .txt, as 241 + 4 = 245. A name with
  // no extension is cut to its first 245 bytes. 2048 bytes is still accepted, unlike the 2049
  // refused above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    for (bool encrypted : {false, true}) {
      BencEntity outer = PlainEntry{.path = {"docs", c.name}}.Dict();
      if (encrypted) outer = parsed(signed_form(*read_entry(*f.rw, outer), true, *f.rw));
      auto e = read_entry(*f.rw, outer);
      ASSERT_EQ(e->GetState(), SyncFileEntry::kCreated);
      EXPECT_EQ(std::string(e->GetName()), c.name);
      const char* on_disk = e->GetStoredNameOnDisk();
      EXPECT_EQ(on_disk ? std::string(on_disk) : std::string(), c.on_disk);
    }
  }
}

// With 40 pieces and a have count of 3, a pieces string shorter or longer than the bitfield is
// read only up to its own length: one byte leaves the rest zero, and ten bytes are cut to eight.
TEST(EntryBencodedForm, AShortPiecesValueIsReadOnlyAsFarAsItGoes) {
  ThisDevice me;
  auto key = v2_key();
  struct Case {
    std::string pieces;
    std::vector<uint8_t> bitfield;
  } cases[] = {
      {std::string("\xF1", 1), {0xF1, 0, 0, 0, 0, 0, 0, 0}},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10), {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    // 40 << 16 is 2,621,440 bytes, 65,536 for each of the 40 pieces.
    BencEntity dict = PlainEntry{.size = 40 << 16, .pieces = 40}.Dict();
    dict.set_int("have", 3);
    dict.set_string("pieces", c.pieces.data(), static_cast<int64_t>(c.pieces.size()));
    // Parsed in place: the value is a view into the buffer, so bytes past it
    // are the next token's, not a zero.
    std::string bytes = bencoded(dict);
    BencInplaceBuffer buffer(bytes.data(), bytes.size());
    BencEntity view;
    ASSERT_NE(view.parse_inplace(buffer), nullptr);
    auto e = read_entry(*key, view);
    ASSERT_EQ(e->GetState(), SyncFileEntry::kCreated);
    // The bitfield is 8 bytes long in both cases, so the ten-byte value's last two bytes are
    // dropped.
    const Vector<uint8_t>& bits = e->GetHaveBitfield();
    EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.end()), c.bitfield);
  }
}
