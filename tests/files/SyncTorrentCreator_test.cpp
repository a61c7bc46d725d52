// Piece hashing: piece sizes by file size, the hashes and metadata of files
// that span several reads, refusal of files that change or whose lock breaks
// while they are hashed, read failures, the encrypted view, and worker
// threads giving the same bytes as one thread.
#include "files/SyncTorrentCreator.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "crypto/FolderKey.h"
#include "crypto/aes.h"
#include "foundation/ByteUtil.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "transfer/StreamAttributes.h"

namespace {

std::string sha1(const std::string& bytes) {
  uint8_t md[20];
  CC_SHA1(bytes.data(), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), 20);
}

std::string str(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), static_cast<size_t>(v.size()));
}

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 1;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::shared_ptr<FolderKey> plain_key() {
  // A second-generation key: no encrypted view.
  return CreateUnmanagedFolderKey("AABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

// Hashes the whole file; the result of Finish.
bool hash_all(SyncTorrentCreator& c, int threads = 1) {
  c.SetHashThreads(threads);
  if (!c.Open()) return false;
  while (c.HashNextPieces()) {
  }
  return c.Finish();
}

class SyncTorrentCreatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  qstring Write(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    return qstring((dir / name).c_str());
  }
  TempDir dir;
};

TEST(SyncTorrentCreatorSizes, PieceSizeGrowsWithTheFileUpToTwoMebibytes) {
  const int64_t MiB = int64_t{1} << 20;
  struct Case {
    int64_t size, piece_size, pieces;
  };
  const Case cases[] = {
      {1, 32 * 1024, 1},
      {32 * MiB - 1, 32 * 1024, 1024},
      {32 * MiB, 64 * 1024, 512},
      {100 * MiB, 128 * 1024, 800},
      {1024 * MiB, 2 * MiB, 512},
      {2048 * MiB, 2 * MiB, 1024},
      {10240 * MiB + 1, 2 * MiB, 5121},
  };
  for (const Case& c : cases) {
    SyncTorrentCreator creator(qstring("/nonexistent"), c.size, plain_key(), false);
    EXPECT_EQ(creator.GetPieceSize(), c.piece_size) << c.size;
    EXPECT_EQ(creator.GetPieceCount(), c.pieces) << c.size;
  }
  SyncTorrentCreator empty(qstring("/nonexistent"), 0, plain_key(), false);
  EXPECT_EQ(empty.GetPieceCount(), 0);
}

TEST_F(SyncTorrentCreatorTest, HashesEveryPieceAcrossReadsAndBuildsTheMetadata) {
  // One byte: one piece; the content hash is the SHA-1 of its piece hash.
  qstring one = Write("one", "x");
  SyncTorrentCreator small(one, 1, plain_key(), false);
  ASSERT_TRUE(hash_all(small));
  EXPECT_EQ(str(small.GetPieceHashes()), sha1("x"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.GetContentHash()), 20), sha1(sha1("x")));
  EXPECT_EQ(str(small.GetMetadata()), "d4:infod6:lengthi1e12:piece lengthi32768e6:pieces20:" + sha1("x") + "ee");

  // 5 MiB + 3 bytes: 32 KiB pieces over three reads of at most 2 MiB, the
  // last piece 3 bytes long.
  const size_t size = (size_t{5} << 20) + 3;
  std::string data = pattern_bytes(size);
  qstring big = Write("big", data);
  SyncTorrentCreator creator(big, static_cast<int64_t>(size), plain_key(), false);
  creator.SetHashThreads(1);
  ASSERT_TRUE(creator.Open());
  int reads = 1;
  while (creator.HashNextPieces()) reads++;
  EXPECT_EQ(reads, 3);
  ASSERT_TRUE(creator.Finish());
  ASSERT_EQ(creator.GetPieceCount(), 161);
  std::string expected;
  for (size_t at = 0; at < size; at += 0x8000) expected += sha1(data.substr(at, 0x8000));
  EXPECT_EQ(str(creator.GetPieceHashes()), expected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(creator.GetContentHash()), 20), sha1(expected));
}

TEST_F(SyncTorrentCreatorTest, FilesThatChangeOrLoseTheirLockAreRefused) {
  LogCapture log;
  // Empty: nothing to open.
  qstring empty = Write("empty", "");
  SyncTorrentCreator none(empty, 0, plain_key(), false);
  EXPECT_FALSE(none.Open());

  // Grown by one byte since the index saw it.
  qstring grown = Write("grown", "abcd");
  SyncTorrentCreator g(grown, 3, plain_key(), false);
  EXPECT_FALSE(hash_all(g));
  EXPECT_EQ(log.Count("size changed during hashing or was aborted"), 1);

  // Shrunk below the known size.
  qstring shrunk = Write("shrunk", "ab");
  SyncTorrentCreator s(shrunk, 3, plain_key(), false);
  EXPECT_FALSE(hash_all(s));
  EXPECT_EQ(log.Count("size changed during hashing or was aborted"), 2);

  // Touched while hashed.
  qstring touched = Write("touched", "abc");
  struct timeval old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(touched.c_str(), old_times), 0);
  SyncTorrentCreator t(touched, 3, plain_key(), false);
  ASSERT_TRUE(t.Open());
  EXPECT_FALSE(t.HashNextPieces());
  struct timeval new_times[2] = {{1600000100, 0}, {1600000100, 0}};
  ASSERT_EQ(utimes(touched.c_str(), new_times), 0);
  EXPECT_FALSE(t.Finish());
  EXPECT_EQ(log.Count("mtime changed during hashing"), 1);

  // The lock breaks between two reads: the handle is closed at once and the
  // next read aborts.
  qstring locked = Write("locked", pattern_bytes(3 << 20));
  SyncTorrentCreator l(locked, 3 << 20, plain_key(), false);
  l.SetHashThreads(1);
  ASSERT_TRUE(l.Open());
  EXPECT_TRUE(l.HashNextPieces());
  l.OnLockBroken();
  EXPECT_EQ(log.Count("opplock has been broken, close handle to file"), 1);
  EXPECT_FALSE(l.HashNextPieces());
  EXPECT_EQ(log.Count("opplock has been broken, aborting torrent creation"), 1);
  EXPECT_FALSE(l.Finish());

  // A missing file cannot be opened.
  SyncTorrentCreator missing(qstring((dir / "missing").c_str()), 3, plain_key(), false);
  EXPECT_FALSE(missing.Open());
  EXPECT_EQ(log.Count("failed to open file"), 1);
}

// A file whose reads from `fail_from` on fail.
class FailingAtHandle : public FileHandle {
 public:
  FailingAtHandle(const qstring& path, int64_t fail_from) : FileHandle(path), fail_from_(fail_from) {}
  bool ReadAt(void* buffer, size_t count, int64_t offset) override {
    if (offset < fail_from_) return FileHandle::ReadAt(buffer, count, offset);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    error_ = EIO;
    return false;
  }

 private:
  int64_t fail_from_;
};

// A file whose second read fails.
class FailingHandle : public FileHandle {
 public:
  using FileHandle::FileHandle;
  int64_t Read(void* buffer, size_t count) override {
    if (reads_++ == 0) return FileHandle::Read(buffer, count);
    error_ = EIO;
    return 0;
  }

 private:
  int reads_ = 0;
};

TEST_F(SyncTorrentCreatorTest, ReadFailuresAndStreams) {
  LogCapture log;
  qstring big = Write("big", pattern_bytes(5 << 20));
  SyncTorrentCreator failing(std::make_shared<FailingHandle>(big), 5 << 20, plain_key());
  failing.SetHashThreads(1);
  ASSERT_TRUE(failing.Open());
  EXPECT_TRUE(failing.HashNextPieces());
  EXPECT_FALSE(failing.HashNextPieces());
  EXPECT_EQ(log.Count("failed to read from file \"" + std::string(big.c_str()) + "\" - 5"), 1);
  EXPECT_FALSE(failing.Finish());

  // An alternate stream is hashed through its stream handle.
  qstring host = Write("host", "h");
  if (stream_write(host.c_str(), "user.qvtest", "stream bytes", 12) != 0)
    GTEST_SKIP() << "no extended attributes on this file system";
  SyncTorrentCreator stream(qstring((std::string(host.c_str()) + "/user.qvtest").c_str()), 12, plain_key(), true);
  ASSERT_TRUE(hash_all(stream));
  EXPECT_EQ(str(stream.GetPieceHashes()), sha1("stream bytes"));
  SyncTorrentCreator missing(qstring((std::string(host.c_str()) + "/user.none").c_str()), 5, plain_key(), true);
  EXPECT_FALSE(missing.Open());
}

TEST_F(SyncTorrentCreatorTest, EncryptedViewHashesEncryptedPiecesAndHidesThePlainOnes) {
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  ASSERT_TRUE(key && key->CanEncrypt());
  Vector<uint8_t> k = key->GetSecret()->GetContentKey();
  ASSERT_EQ(k.size(), 16);

  struct Case {
    size_t size;
    size_t epieces;
  };
  // 16 + 16 * ceil((20 * pieces + 1) / 16) bytes. The short last piece of
  // 17 bytes ends inside a cipher block yet is long enough that its cipher
  // text never equals the plain text by chance.
  const Case cases[] = {{100, 48}, {0x8000 * 2 + 17, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = pattern_bytes(c.size);
    qstring path = Write("enc", data);
    SyncTorrentCreator creator(path, static_cast<int64_t>(c.size), key, false);
    ASSERT_TRUE(hash_all(creator));

    // Each piece, encrypted with its own counter start, hashes to the
    // encrypted piece hash; decrypting gives the plain bytes back.
    std::string plain_hashes = str(creator.GetPieceHashes());
    std::string encrypted_hashes;
    for (int64_t i = 0; i < creator.GetPieceCount(); i++) {
      std::string piece = data.substr(static_cast<size_t>(i) * 0x8000, 0x8000);
      uint8_t offset[8];
      store_le64(offset, static_cast<uint64_t>(i) * 0x8000);
      std::string iv =
          sha1(std::string(reinterpret_cast<const char*>(k.begin()), 16) +
               plain_hashes.substr(static_cast<size_t>(i) * 20, 20) + std::string(reinterpret_cast<char*>(offset), 8));
      std::string enc = piece;
      ASSERT_TRUE(AesCtrXor(reinterpret_cast<uint8_t*>(enc.data()), enc.size(), k.begin(),
                            static_cast<uint64_t>(i) * 0x8000, reinterpret_cast<const uint8_t*>(iv.data())));
      EXPECT_NE(enc, piece);
      encrypted_hashes += sha1(enc);
    }
    EXPECT_EQ(plain_hashes.substr(0, 20), sha1(data.substr(0, 0x8000)));
    EXPECT_EQ(str(creator.GetEncryptedPieceHashes()), encrypted_hashes);

    // The metadata carries the encrypted hashes in "pieces" and the plain
    // ones, encrypted, in "epieces"; the content hash covers the metadata.
    BencEntity meta;
    std::string m = str(creator.GetMetadata());
    ASSERT_NE(meta.parse(m.data(), m.data() + m.size()), nullptr);
    BencEntity* info = meta.get_dict("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(str(info->get_vector("pieces")), encrypted_hashes);
    Vector<uint8_t> epieces = info->get_vector("epieces");
    ASSERT_EQ(static_cast<size_t>(epieces.size()), c.epieces);
    Vector<uint8_t> body;
    body.append(epieces.begin() + 16, epieces.size() - 16);
    Vector<uint8_t> iv;
    iv.append(epieces.begin(), 16);
    ASSERT_TRUE(AesCbcDecrypt(body, k.begin(), iv));
    ASSERT_TRUE(AesUnpad(body));
    EXPECT_EQ(str(body), plain_hashes);
    std::string padded = plain_hashes;
    padded.append(16 - padded.size() % 16, static_cast<char>(16 - padded.size() % 16));
    EXPECT_EQ(str(iv).size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(epieces.begin()), 16),
              sha1(padded + std::string(reinterpret_cast<const char*>(k.begin()), 16)).substr(0, 16));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(creator.GetContentHash()), 20), sha1(m));
  }
}

TEST_F(SyncTorrentCreatorTest, WorkerThreadsGiveTheBytesOfOneThread) {
  std::shared_ptr<FolderKey> encrypted = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  ASSERT_TRUE(encrypted && encrypted->CanEncrypt());
  const size_t MiB = size_t{1} << 20;
  // Two blocks with a one-byte second; several blocks with a short last
  // piece; 64 KiB pieces over many blocks, the last one partial.
  const size_t sizes[] = {2 * MiB + 1, 5 * MiB + 3, 33 * MiB + 5};
  for (size_t size : sizes) {
    std::string data = pattern_bytes(size);
    qstring path = Write("f", data);
    for (const std::shared_ptr<FolderKey>& key : {plain_key(), encrypted}) {
      if (size > 32 * MiB && key == encrypted) continue;  // the encryption is slow under sanitizers
      SCOPED_TRACE(testing::Message() << size << (key == encrypted ? " encrypted" : " plain"));
      SyncTorrentCreator one(path, static_cast<int64_t>(size), key, false);
      ASSERT_TRUE(hash_all(one, 1));
      SyncTorrentCreator many(path, static_cast<int64_t>(size), key, false);
      ASSERT_TRUE(hash_all(many, 3));
      EXPECT_EQ(str(many.GetPieceHashes()), str(one.GetPieceHashes()));
      EXPECT_EQ(str(many.GetEncryptedPieceHashes()), str(one.GetEncryptedPieceHashes()));
      // A plain folder has no encrypted view: nothing stands for one.
      if (key != encrypted) {
        EXPECT_EQ(one.GetEncryptedPieceHashes().size(), 0);
      }
      EXPECT_EQ(str(many.GetMetadata()), str(one.GetMetadata()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(many.GetContentHash()), 20),
                std::string(reinterpret_cast<const char*>(one.GetContentHash()), 20));
    }
  }
  // The plain hashes are the pieces' own SHA-1s.
  std::string data = pattern_bytes(5 * MiB + 3);
  SyncTorrentCreator c(Write("g", data), static_cast<int64_t>(data.size()), plain_key(), false);
  ASSERT_TRUE(hash_all(c, 4));
  std::string expected;
  for (size_t at = 0; at < data.size(); at += 0x8000) expected += sha1(data.substr(at, 0x8000));
  EXPECT_EQ(str(c.GetPieceHashes()), expected);
}

TEST_F(SyncTorrentCreatorTest, WorkerThreadsRefuseFilesThatChangeFailOrLoseTheirLock) {
  LogCapture log;
  const int64_t size = int64_t{5} << 20;
  qstring path = Write("f", pattern_bytes(static_cast<size_t>(size)));
  // Known as one byte longer (the file shrank) or shorter (it grew).
  SyncTorrentCreator shrunk(path, size + 1, plain_key(), false);
  EXPECT_FALSE(hash_all(shrunk, 3));
  SyncTorrentCreator grown(path, size - 1, plain_key(), false);
  EXPECT_FALSE(hash_all(grown, 3));
  EXPECT_EQ(log.Count("size changed during hashing or was aborted"), 2);

  // A read fails in the third block.
  SyncTorrentCreator failing(std::make_shared<FailingAtHandle>(path, int64_t{4} << 20), size, plain_key());
  EXPECT_FALSE(hash_all(failing, 3));
  EXPECT_EQ(log.Count("failed to read from file \"" + std::string(path.c_str()) + "\" - 5"), 1);

  // The lock breaks while the workers run: hashing ends without a result.
  SyncTorrentCreator locked(path, size, plain_key(), false);
  locked.SetHashThreads(3);
  ASSERT_TRUE(locked.Open());
  locked.OnLockBroken();
  while (locked.HashNextPieces()) {
  }
  EXPECT_FALSE(locked.Finish());
}

}  // namespace
