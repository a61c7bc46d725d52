// Tests of entry names and paths (logical path, path on disk, the special
// files in ".sync"), the info hash and the encrypted path components.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/aes.h"
#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

std::string sha1_hex(const std::string& bytes) {
  SHA1Hasher sha;
  sha.update(bytes.data(), bytes.size());
  return std::string(hex_encode(sha.finish(), 20));
}

std::string hex(const uint8_t* p) { return std::string(hex_encode(p, 20)); }

std::string id_of(const FolderKey& key) {
  Vector<uint8_t> id = key.GetReadOnlyId();
  return std::string(reinterpret_cast<const char*>(id.begin()), static_cast<size_t>(id.size()));
}

}  // namespace

TEST(EntryPaths, NamesOnDiskAndPathsDetachedAndAttached) {
  ThisDevice me;
  auto key = v2_key();
  SyncFileEntry detached(*key, path_of({"a", "b"}), kRoot, SyncFileEntry::kFolder);
  detached.SetNameOnDisk("c");

  // The same entry placed in a tree whose root is the folder.
  SyncNode root, a, b;
  root.name = root.CopyName(kRoot);
  a.parent = &root;
  a.name = a.CopyName("a");
  b.parent = &a;
  b.name = b.CopyName("b");
  SyncFileEntry attached(detached);
  attached.AttachToNode(&b);
  b.entry = &attached;

  for (SyncFileEntry* e : {&detached, &attached}) {
    EXPECT_EQ(e->GetLogicalPath(), "a/b");
    EXPECT_EQ(e->GetPath(), "/data/f/a/c");
    EXPECT_EQ(e->GetRelativePath(), "a/c");
    EXPECT_EQ(e->GetName(), "b");
    EXPECT_EQ(e->GetNameOnDisk(), "c");
    EXPECT_EQ(e->GetRootPath(), kRoot);
    EXPECT_EQ(e->GetPathVector().join(), "a/b");
  }
  EXPECT_STREQ(b.name_on_disk, "c");

  // Clearing the name on disk of an attached entry is a change to store.
  attached.SetFlag(SyncFileEntry::kDirty, false);
  attached.SetNameOnDisk("");
  EXPECT_EQ(b.name_on_disk, nullptr);
  EXPECT_TRUE(attached.HasFlag(SyncFileEntry::kDirty));
  EXPECT_EQ(attached.GetPath(), "/data/f/a/b");

  // A placeholder lives next to the object, under its extension.
  EXPECT_EQ(attached.GetLocalPath(), "/data/f/a/b");
  attached.SetSelectedForDownload(false);
  attached.SetPlaceholder(true);
  EXPECT_EQ(attached.GetLocalPath(), "/data/f/a/b.qvsc");

  b.entry = nullptr;
  for (SyncNode* n : {&root, &a, &b}) n->FreeName(n->name);
}

TEST(EntryPaths, SpecialFilesAreNamedByTheSyncPath) {
  ThisDevice me;
  auto key = v2_key();
  uint8_t hash[20];
  for (int i = 0; i < 20; i++) hash[i] = static_cast<uint8_t>(i == 0 ? 0x0A : i);
  SyncFileEntry e(*key, path_of({"docs", "a.txt"}), kRoot, hash, 1, 10, SyncFileEntry::kFile);
  std::string name = sha1_hex(std::string("docs\0a.txt\0", 11));
  EXPECT_EQ(std::string(e.GetHashName()), name);
  EXPECT_EQ(e.GetTempPath(), ("/data/f/.sync/" + name + ".SyncTemp").c_str());
  EXPECT_EQ(e.GetOldPath(), ("/data/f/.sync/" + name + ".SyncOld").c_str());
  EXPECT_EQ(e.GetPartPath(), ("/data/f/.sync/" + name + ".SyncPart").c_str());

  // Another name on disk keeps the special files; another sync path moves them.
  SyncFileEntry same(e);
  same.SetNameOnDisk("a (conflict).txt");
  EXPECT_EQ(same.GetTempPath(), e.GetTempPath());
  same.SetPath(*key, path_of({"docs", "b.txt"}));
  EXPECT_NE(same.GetTempPath(), e.GetTempPath());

  // Streams: a stream file in a folder named by the first hash byte; the
  // placeholder of a stream kept as an attribute lives in ".sync".
  SyncFileEntry stream(*key, path_of({"a.txt", "com.x"}), kRoot, hash, 1, 10, SyncFileEntry::kStream);
  std::string file = "/data/f/.sync/Streams/0A/" + hex(hash);
  EXPECT_EQ(std::string(stream.GetStreamFilePath()), file);
  std::string stream_name = sha1_hex(std::string("a.txt\0com.x\0", 12));
  EXPECT_EQ(std::string(stream.GetPlaceholderFilePath()), "/data/f/.sync/" + stream_name + ".!sync");
  stream.SetStreamInFile(true);
  EXPECT_EQ(std::string(stream.GetPlaceholderFilePath()), file + ".qvs");
  // A file's placeholder suffix names its kind (a text document).
  EXPECT_EQ(std::string(e.GetPlaceholderFilePath()), "/data/f/docs/a.txt.qvsd");
}

TEST(EntryInfoHash, IsTheSha1OfTheIdentifierPathAndContent) {
  ThisDevice me;
  auto key = v2_key();
  std::string id = id_of(*key);
  ASSERT_FALSE(id.empty());

  SyncFileEntry folder(*key, path_of({"a"}), kRoot, SyncFileEntry::kFolder);
  EXPECT_EQ(hex(folder.GetInfoHash()), sha1_hex(id + "a" + std::string(1, '\x02')));

  SyncFileEntry empty(*key, path_of({"d", "e"}), kRoot, SyncFileEntry::kEmpty);
  EXPECT_EQ(hex(empty.GetInfoHash()), sha1_hex(id + std::string("d\0e", 3) + "\x04"));

  uint8_t content[20];
  memset(content, 0x42, sizeof content);
  SyncFileEntry file(*key, path_of({"d", "f"}), kRoot, content, 1, 5, SyncFileEntry::kFile);
  EXPECT_EQ(hex(file.GetInfoHash()), sha1_hex(id + std::string("d\0f", 3) + std::string(20, '\x42')));

  // The time is not part of the identity; the path is.
  std::string before = hex(file.GetInfoHash());
  file.SetTime(file.GetTime() + 100);
  file.CalcInfoHash(*key);
  EXPECT_EQ(hex(file.GetInfoHash()), before);
  file.SetPath(*key, path_of({"d", "g"}));
  EXPECT_NE(hex(file.GetInfoHash()), before);
}

TEST(EntryInfoHash, EncryptedFoldersHashTheEncryptedNamesOnEveryDevice) {
  ThisDevice me;
  KeyFamily f = v3_family();
  SyncFileEntry rw(*f.rw, path_of({"docs", "a"}), kRoot, SyncFileEntry::kFolder);
  SyncFileEntry ro(*f.ro, path_of({"docs", "a"}), kRoot, SyncFileEntry::kFolder);
  EXPECT_EQ(hex(rw.GetInfoHash()), hex(ro.GetInfoHash()));

  PathVector names = rw.GetEncryptedPathVector(*f.rw->GetSecret());
  ASSERT_EQ(names.size(), 2u);
  std::string id = id_of(*f.rw);
  EXPECT_EQ(hex(rw.GetInfoHash()),
            sha1_hex(id + std::string(names[0]) + std::string(1, '\0') + std::string(names[1]) + "\x02"));

  // A device with only the encrypted key cannot make the names: no hash.
  SyncFileEntry blind(*f.enc, path_of({"docs", "a"}), kRoot, SyncFileEntry::kFolder);
  uint8_t zero[20] = {};
  EXPECT_EQ(memcmp(blind.GetInfoHash(), zero, 20), 0);
}

TEST(EntryNames, EncryptionIsDeterministicAndChainsThePath) {
  KeyFamily f = v3_family();
  uint8_t key[16];
  Vector<uint8_t> k = f.rw->GetSecret()->GetContentKey();
  memcpy(key, k.begin(), 16);
  auto encrypt = [&](std::initializer_list<const char*> path) {
    std::vector<std::string> out;
    Vector<uint8_t> iv;
    for (const char* n : path) out.emplace_back(SyncFileEntry::EncryptName(n, key, iv));
    return out;
  };
  auto decoded_size = [](const std::string& text) { return base32_decode(text.c_str()).size(); };

  std::vector<std::string> ab = encrypt({"a", "b"});
  EXPECT_EQ(ab, encrypt({"a", "b"}));
  // The first name carries its 8-byte IV prefix; one byte pads to one block,
  // sixteen to two.
  EXPECT_EQ(decoded_size(ab[0]), 8 + 16);
  EXPECT_EQ(decoded_size(ab[1]), 16);
  EXPECT_EQ(decoded_size(encrypt({"0123456789abcdef"})[0]), 8 + 32);
  // Equal first names encrypt alike; equal second names under different
  // first names do not.
  std::vector<std::string> cb = encrypt({"c", "b"});
  EXPECT_EQ(encrypt({"a", "z"})[0], ab[0]);
  EXPECT_NE(cb[1], ab[1]);

  // Decryption walks the same chain.
  Vector<uint8_t> iv, name;
  ASSERT_TRUE(SyncFileEntry::DecryptName(ab[0].data(), ab[0].size(), key, iv, name));
  EXPECT_EQ(std::string(name.begin(), name.end()), "a");
  ASSERT_TRUE(SyncFileEntry::DecryptName(ab[1].data(), ab[1].size(), key, iv, name));
  EXPECT_EQ(std::string(name.begin(), name.end()), "b");

  // A first name of 8 bytes or fewer has no cipher text after its prefix.
  Vector<uint8_t> fresh;
  std::string short_text(base32_encode("12345678", 8));
  EXPECT_FALSE(SyncFileEntry::DecryptName(short_text.data(), short_text.size(), key, fresh, name));

  // A name holding a zero byte is no name: refused, never cut there.
  std::string with_zero = first_component_of_bytes(std::string("a\0b", 3), key);
  fresh.clear();
  EXPECT_FALSE(SyncFileEntry::DecryptName(with_zero.data(), with_zero.size(), key, fresh, name));
}
