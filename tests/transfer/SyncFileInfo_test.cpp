// Path snapshots, their streams, file identities in every form, and the
// file-name checks and shortening.
#include "transfer/SyncFileInfo.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "tests/common/fs_support.h"
#include "transfer/FileId.h"

namespace {

using FileInfo = ScratchDir;

// Each entry is made in the scratch folder, then looked up again through SyncFileInfo and checked
// against one row of the table. The rows show that a link is reported as a link and not followed:
// "link" is not a folder although it points at "dir", and "dangling" exists although its target
// does not.
TEST_F(FileInfo, SnapshotsOfEachKind) {
  WriteText(P("file"), "12345");
  WriteText(P("empty"), "");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", P("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  // Mode 0754 sets the owner's execute bit, so "file" expects IsExecutable true, while "empty"
  // keeps the default mode from WriteText and expects false.
  ASSERT_EQ(chmod(P("file").c_str(), 0754), 0);

  struct Case {
    const char* name;
    int error;
    bool exists, file, folder, link, exec;
    int type;
    const char* target;
  };
  // "file/below" fails with ENOTDIR because a file stands where a folder is needed. "FILE" fails
  // with ENOENT because the look-up does not fold case on the scratch folder's file system. A fifo
  // exists but counts as none of file, folder or link, so its type is ENTRY_NONE.
  const Case cases[] = {
      {"file", 0, true, true, false, false, true, ENTRY_FILE, ""},
      {"empty", 0, true, true, false, false, false, ENTRY_EMPTY_FILE, ""},
      {"dir", 0, true, false, true, false, true, ENTRY_FOLDER, ""},
      {"link", 0, true, false, false, true, true, ENTRY_SYMLINK, "dir"},
      {"dangling", 0, true, false, false, true, true, ENTRY_SYMLINK, "nowhere"},
      {"fifo", 0, true, false, false, false, false, ENTRY_NONE, ""},
      {"missing", ENOENT, false, false, false, false, false, ENTRY_NONE, ""},
      {"file/below", ENOTDIR, false, false, false, false, false, ENTRY_NONE, ""},
      {"FILE", ENOENT, false, false, false, false, false, ENTRY_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor does the look-up at once, so error, flags and link_target are already filled
    // when the checks run.
    SyncFileInfo info(P(c.name).c_str());
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.Exists(), c.exists);
    EXPECT_EQ(info.IsFile(), c.file);
    EXPECT_EQ(info.IsFolder(), c.folder);
    EXPECT_EQ(info.IsSymlink(), c.link);
    EXPECT_EQ(info.IsExecutable(), c.exec);
    EXPECT_EQ(info.GetEntryType(), c.type);
    EXPECT_EQ(info.link_target, c.target);
    // No entry here has attributes, so the result is 0 for every kind, including failed look-ups.
    EXPECT_EQ(info.GetAttributes(), 0u);
    // A failed look-up leaves the id invalid and the size and time at 0, so callers can read them
    // without checking error first.
    if (c.error) {
      EXPECT_FALSE(info.GetFileId().IsValid());
      EXPECT_EQ(info.GetSize(), 0);
      EXPECT_EQ(info.GetModificationTime(), 0);
    }
  }
  // Compared with lstat directly: the file id packs the device number into high and the inode
  // number into low. The time is compared only at whole-second precision.
  SyncFileInfo file(P("file").c_str());
  struct stat st;
  ASSERT_EQ(lstat(P("file").c_str(), &st), 0);
  EXPECT_EQ(file.GetSize(), 5);
  EXPECT_EQ(file.GetModificationTime(), st.st_mtim.tv_sec);
  EXPECT_EQ(file.GetFileId().high, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(file.GetFileId().low, static_cast<uint64_t>(st.st_ino));

  // A later look-up sees the change; an empty path has no type.
  ASSERT_EQ(unlink(P("file").c_str()), 0);
  // Load repeats the look-up on the same path and replaces the old result, so after the unlink
  // both Load and Exists report false.
  EXPECT_FALSE(file.Load());
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(SyncFileInfo("").GetEntryType(), ENTRY_NONE);
}

// Streams are the user.* extended attributes of a path, listed with the "user." prefix removed. An
// attribute of size 0 is left out, as is any attribute outside the user namespace.
TEST_F(FileInfo, StreamsAreTheUserAttributesOfSizeAboveZero) {
  WriteText(P("f"), "x");
  ASSERT_TRUE(SetAttr(P("f"), "user.one", "1"));
  ASSERT_TRUE(SetAttr(P("f"), "user.com.example.tags", std::string(2000, 't')));
  ASSERT_TRUE(SetAttr(P("f"), "user.empty", ""));
  // Other namespaces are never streams (trusted.* can be set as root only).
  SetAttr(P("f"), "trusted.hidden", "t");

  SyncFileInfo info(P("f").c_str());
  ASSERT_TRUE(info.ListStreams());
  std::map<std::string, int64_t> got;
  // The map is keyed by name, so the order the attributes are listed in does not matter.
  for (const auto& s : info.streams) got[s.name.c_str()] = s.size;
  std::map<std::string, int64_t> expect = {{"one", 1}, {"com.example.tags", 2000}};
  EXPECT_EQ(got, expect);

  WriteText(P("plain"), "x");
  SyncFileInfo plain(P("plain").c_str());
  // A file with no attributes still counts as success, with an empty list.
  EXPECT_TRUE(plain.ListStreams());
  EXPECT_TRUE(plain.streams.empty());
  SyncFileInfo missing(P("missing").c_str());
  // A host that does not exist makes the listing fail, and the errno is kept in error.
  EXPECT_FALSE(missing.ListStreams());
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(FileIdForms, RoundTripKeepsAll64Bits) {
  // Each value sits at an edge of the unsigned 64-bit range or at its sign bit, so a signed
  // conversion or a cut to 32 bits in any of the three forms would change it.
  const FileId ids[] = {
      {16777220, 12345},
      {0xFFFFFFFFFFFFFFFFull, 1},
      {0x0000000100000000ull, 0xFFFFFFFFFFFFFFFFull},  // a device number above 32 bits
      {0x8000000000000001ull, 0x0123456789ABCDEFull},
      {0, 7},
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull},
  };
  for (const FileId& id : ids) {
    SCOPED_TRACE(id.ToString().c_str());
    FileId text;
    // The text form is "high:low" in unsigned decimal, as the literal checks after the loop show.
    ASSERT_TRUE(text.FromString(id.ToString().c_str()));
    EXPECT_EQ(text, id);

    CharBuffer bin;
    id.AppendTo(bin);
    // The binary form is always two 8-byte halves, 16 bytes in all.
    ASSERT_EQ(bin.size(), 16);
    FileId back;
    ASSERT_TRUE(back.FromBytes(bin.begin(), 16));
    EXPECT_EQ(back, id);

    // Bencoded, written out and read back.
    BencodedDict dict;
    // id_high is set before ToBenc so the test shows that the key is overwritten, not left at 99.
    dict.set_int64("id_high", 99);  // replaced, not kept
    id.ToBenc(dict);
    size_t length = 0;
    char* bytes = dict.serialize(&length);
    ASSERT_NE(bytes, nullptr);
    BencEntity parsed;
    // parse returns the position after the bytes it used, so getting bytes + length means the
    // whole serialized buffer was read.
    EXPECT_EQ(parsed.parse(bytes, bytes + length), bytes + length);
    free(bytes);
    // Starting from {1, 1} proves that FromBenc replaced both halves, not that they happened to
    // match.
    FileId from_benc{1, 1};
    from_benc.FromBenc(parsed);
    EXPECT_EQ(from_benc, id);
  }
  EXPECT_EQ(FileId({16777220, 12345}).ToString(), "16777220:12345");
  // A high of all ones prints as 18446744073709551615, not as -1.
  EXPECT_EQ(FileId({0xFFFFFFFFFFFFFFFFull, 0}).ToString(), "18446744073709551615:0");

  // A dictionary without "id_low" gives low 0.
  BencodedDict only_high;
  only_high.set_int64("id_high", 16777220);
  FileId id{5, 5};
  // The missing "id_low" key gives 0, not the 5 the id held before.
  id.FromBenc(only_high);
  EXPECT_EQ(id, (FileId{16777220, 0}));
}

TEST(FileIdForms, BinaryFormIsLittleEndianHighFirst) {
  uint8_t b[16];
  FileId{0x0102030405060708ull, 0x1112131415161718ull}.ToBytes(b);
  // The high half comes first, least significant byte first, in bytes 0 to 7, and the low half
  // follows in bytes 8 to 15.
  const uint8_t expect[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(memcmp(b, expect, 16), 0);
  FileId id{1, 2};
  // Any length other than 16 is refused, and the id keeps its old value.
  EXPECT_FALSE(id.FromBytes(b, 15));
  EXPECT_EQ(id, (FileId{1, 2}));
}

TEST(FileIdForms, TextThatIsNotAnIdLeavesItUnchanged) {
  // The bad inputs are: empty, no colon, an empty half, a letter, trailing text, a minus sign,
  // 2^64 (one past the largest unsigned 64-bit value) and a space. Each one must fail without
  // touching the id.
  for (const char* bad : {"", "1", "1:", ":1", "a:1", "1:2x", "-1:2", "18446744073709551616:1", "1 :2"}) {
    SCOPED_TRACE(bad);
    FileId id{5, 6};
    EXPECT_FALSE(id.FromString(bad));
    EXPECT_EQ(id, (FileId{5, 6}));
  }
}

TEST(FileIdForms, ValidityOrderAndLists) {
  // An id is valid when either half is nonzero. The default id and a cleared id are {0, 0} and
  // invalid.
  EXPECT_FALSE(FileId().IsValid());
  EXPECT_TRUE((FileId{0, 1}).IsValid());
  EXPECT_TRUE((FileId{1, 0}).IsValid());
  FileId id{3, 4};
  id.Clear();
  EXPECT_FALSE(id.IsValid());
  // Unsigned order, by high first.
  EXPECT_LT((FileId{1, 0xFFFFFFFFFFFFFFFFull}), (FileId{2, 0}));
  // Comparing 0x7FFF... with 0x8000... in the high half proves the comparison is unsigned. A
  // signed one would put 0x8000... first.
  EXPECT_LT((FileId{0x7FFFFFFFFFFFFFFFull, 0}), (FileId{0x8000000000000000ull, 0}));
  EXPECT_NE((FileId{1, 2}), (FileId{2, 1}));

  Vector<FileId> one;
  one.push_back(FileId{9, 10});
  // FromList gives back the single element of a one-element list. For two elements or none it
  // gives an invalid id, and the two calls together raise the failed-assert count by two.
  EXPECT_EQ(FileId::FromList(one), (FileId{9, 10}));
  uint64_t asserts = assert_failed_count();
  one.push_back(FileId{11, 12});
  EXPECT_FALSE(FileId::FromList(one).IsValid());
  EXPECT_FALSE(FileId::FromList(Vector<FileId>()).IsValid());
  EXPECT_EQ(assert_failed_count(), asserts + 2);
}

TEST(FileNames, Validity) {
  struct Case {
    const char* name;
    bool valid;
  };
  // ".", ".." and any name containing "/" are refused. The empty name and a backslash are
  // accepted, and every one of these short names passes the length check.
  const Case cases[] = {{"a", true},    {".", false}, {"..", false}, {"...", true}, {".hidden", true},
                        {"a/b", false}, {"/", false}, {"", true},    {"a\\b", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidFileName(c.name), c.valid);
    EXPECT_TRUE(IsFileNameLengthValid(c.name));
  }
}

// A name the file system holds (with the 7 bytes of the suffix of a file
// beside it) is its own name on disk on every device; only a longer one is
// shortened.
TEST(FileNames, OnlyNamesTheFileSystemCannotHoldAreShortened) {
  // A name fits up to 248 bytes: 244 + ".txt" fits and 245 + ".txt" does not. A name that does not
  // fit is cut to 245 bytes with its extension kept, so 249 or 255 bytes with ".txt" become 241
  // "a" + ".txt", and 256 bytes without an extension become 245.
  struct Case {
    std::string name;
    bool fits;
    std::string on_disk;
  } cases[] = {
      {std::string(245, 'a'), true, std::string(245, 'a')},
      {std::string(244, 'a') + ".txt", true, std::string(244, 'a') + ".txt"},  // 248 bytes
      {std::string(245, 'a') + ".txt", false, std::string(241, 'a') + ".txt"},
      {std::string(251, 'a') + ".txt", false, std::string(241, 'a') + ".txt"},  // 255 bytes
      {std::string(256, 'a'), false, std::string(245, 'a')},
  };
  // A name that fits comes back unchanged from FileSystemName, so both calls agree on every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(IsFileNameLengthValid(c.name.c_str()), c.fits);
    EXPECT_EQ(std::string(FileSystemName(c.name.c_str()).c_str()), c.on_disk);
  }
}

// Reads one UTF-8 sequence at a time. The lead byte gives the sequence length, and the string
// fails if a sequence runs past the end or a following byte is not of the form 10xxxxxx.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // For example, 0xC3 >> 5 is 6, giving 2 bytes; 0xE2 >> 4 is 14, giving 3; 0xF0 >> 3 is 30,
    // giving 4. A lone continuation byte matches no pattern, so n is 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Names longer than 245 bytes are cut to whole characters. An extension is kept when it leaves
// room for the base, otherwise the whole name is cut at the limit.
TEST(FileNames, ShortenTo245BytesWithoutSplittingACharacter) {
  const std::string e2 = "\xc3\xa9";          // 2 bytes
  const std::string e3 = "\xe2\x82\xac";      // 3 bytes
  const std::string e4 = "\xf0\x9f\x98\x80";  // 4 bytes
  auto rep = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  struct Case {
    std::string name;
    std::string expect;  // empty: only the general rules are checked
  };
  const std::string a300(300, 'a');
  // With ".txt", 241 bytes are left for the base: 120 two-byte characters use 240 bytes. Without
  // an extension, 81 three-byte characters use 243. With ".jpeg", 240 bytes fit 60 four-byte
  // characters. With ".md", 242 bytes are left, and "x" plus 80 three-byte characters uses 241.
  const Case cases[] = {
      {std::string(245, 'a'), std::string(245, 'a')},
      {a300 + ".txt", std::string(241, 'a') + ".txt"},
      {a300, std::string(245, 'a')},
      {rep(e2, 150) + ".txt", rep(e2, 120) + ".txt"},  // 241 bytes allow 120 characters
      {rep(e3, 100), rep(e3, 81)},                     // 243 bytes
      {rep(e4, 80) + ".jpeg", rep(e4, 60) + ".jpeg"},  // 240 bytes
      {"x" + rep(e3, 100) + ".md", "x" + rep(e3, 80) + ".md"},
      {"base." + std::string(244, 'e'), "." + std::string(244, 'e')},  // extension of 245
      {"base." + std::string(246, 'e'), ("base." + std::string(246, 'e')).substr(0, 245)},
      {"b." + rep(e3, 100), ("b." + rep(e3, 100)).substr(0, 2 + 3 * 81)},
      {std::string(260, 'b') + "." + std::string(300, 'e'), std::string(245, 'b')},
      {"dir.d/" + a300, ("dir.d/" + a300).substr(0, 245)},  // a dot before "/" is no extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::string got = ShortenFileName(c.name.c_str()).c_str();
    // Whatever the case, the result never exceeds 245 bytes and never ends inside a multi-byte
    // character.
    EXPECT_LE(got.size(), 245u);
    EXPECT_TRUE(IsValidUtf8(got));
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
