// Handles of files, folders, symbolic links and alternate streams: open,
// read, write, truncate, copy, delete and create, with the errors they keep.
#include "transfer/SyncHandle.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/qvlog.h"
#include "tests/common/fs_support.h"
#include "transfer/SyncFileInfo.h"

namespace {

using Handles = ScratchDir;

// Turns a std::string path into the qstring the handle API takes.
qstring Q(const std::string& s) { return qstring(s.c_str()); }

// Create picks the handle class from the type. HANDLE_EMPTY_FILE gives a file handle, a new handle
// starts closed, and its name is the last part of the path.
TEST_F(Handles, FactoryMakesTheKindOfEachType) {
  struct Case {
    int type;
    int kind;
  };
  const Case cases[] = {{HANDLE_FILE, HANDLE_FILE},
                        {HANDLE_FOLDER, HANDLE_FOLDER},
                        {HANDLE_SYMLINK, HANDLE_SYMLINK},
                        {HANDLE_EMPTY_FILE, HANDLE_FILE},
                        {HANDLE_STREAM, HANDLE_STREAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // "dir/name" does not exist, so making a handle reads nothing from disk.
    SyncHandlePtr h = SyncHandle::Create(Q(P("dir/name")), c.type);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->GetType(), c.kind);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_EQ(h->GetName(), "name");
    EXPECT_EQ(h->GetPath(), Q(P("dir/name")));
  }
  WriteText(P("f"), "x");
  WriteText(P("e"), "");
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("f", P("l").c_str()), 0);
  // CreateForExisting chooses the kind from what is on disk. An empty file still gets a file
  // handle, and "l" gets a link handle instead of following it to "f".
  EXPECT_EQ(SyncHandle::CreateForExisting(P("f").c_str())->GetType(), HANDLE_FILE);
  EXPECT_EQ(SyncHandle::CreateForExisting(P("e").c_str())->GetType(), HANDLE_FILE);
  EXPECT_EQ(SyncHandle::CreateForExisting(P("d").c_str())->GetType(), HANDLE_FOLDER);
  EXPECT_EQ(SyncHandle::CreateForExisting(P("l").c_str())->GetType(), HANDLE_SYMLINK);
}

TEST(HandleFactoryDeathTest, UnknownTypeIsFatal) {
  // Type values 0 and 6 fall outside the known types, so Create hits an assert. The death test
  // checks that message in a child process.
  EXPECT_DEATH(SyncHandle::Create(qstring("/x"), 6), "assert failed");
  EXPECT_DEATH(SyncHandle::Create(qstring("/x"), 0), "assert failed");
}

TEST_F(Handles, FileReadWriteSeekTruncate) {
  SyncHandlePtr h = SyncHandle::Create(Q(P("f")), HANDLE_FILE);
  // A missing file cannot be opened with OPEN_READ, and the handle keeps the errno ENOENT.
  // OPEN_WRITE_JOB on the next line creates the file.
  EXPECT_FALSE(h->Open(OPEN_READ));
  EXPECT_EQ(h->GetError(), ENOENT);
  EXPECT_FALSE(h->IsOpen());

  ASSERT_TRUE(h->Open(OPEN_WRITE_JOB));
  EXPECT_EQ(h->GetMode(), OPEN_WRITE_JOB);
  EXPECT_EQ(h->Write("hello world", 11), 11);
  // The arguments are data, length and offset: one byte at offset 6 turns "world" into "World".
  EXPECT_TRUE(h->WriteAt("W", 1, 6));
  EXPECT_TRUE(h->Flush());
  EXPECT_EQ(h->GetSize(), 11);

  char buf[32] = {};
  EXPECT_TRUE(h->Seek(0));
  // The position was moved back to 0 first. The read returns 11, the file's size, although the
  // buffer has 32 bytes.
  EXPECT_EQ(h->Read(buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  EXPECT_TRUE(h->ReadAt(buf, 5, 6));
  EXPECT_EQ(std::string(buf, 5), "World");
  // Beyond the end: error 2.
  EXPECT_FALSE(h->ReadAt(buf, 5, 8));
  // Offset 8 plus 5 bytes reaches 13, past the 11 bytes in the file, so the short read counts as
  // failure rather than a partial result.
  EXPECT_EQ(h->GetError(), 2);
  EXPECT_TRUE(h->Truncate(5));
  EXPECT_EQ(h->GetSize(), 5);
  // Growing from 5 to 8 bytes fills bytes 5 to 7 with zeros, as the next read shows.
  EXPECT_TRUE(h->Truncate(8));
  EXPECT_TRUE(h->ReadAt(buf, 8, 0));
  EXPECT_EQ(std::string(buf, 8), std::string("hello") + std::string(3, '\0'));
  EXPECT_GT(h->GetModificationTime(), 0);
  h->Close();
  EXPECT_FALSE(h->IsOpen());
  // Close resets the mode to -1 and clears the stored error.
  EXPECT_EQ(h->GetMode(), -1);
  EXPECT_EQ(h->GetError(), 0);

  // Closed: nothing is read or written, and the handle says why.
  EXPECT_EQ(h->Read(buf, 1), 0);
  // Every operation on a closed handle fails, and EBADF is stored as the reason.
  EXPECT_EQ(h->GetError(), EBADF);
  EXPECT_FALSE(h->WriteAt("x", 1, 0));
  EXPECT_FALSE(h->Truncate(0));
  EXPECT_FALSE(h->Flush());

  // Read-only: a write fails with the system's error.
  ASSERT_TRUE(h->Open(OPEN_READ_JOB));
  // Write reports failure as 0 bytes written, and EBADF comes from the system because the
  // descriptor was opened read-only.
  EXPECT_EQ(h->Write("x", 1), 0);
  EXPECT_EQ(h->GetError(), EBADF);
  h->Close();
  // GetSize works without opening the handle and gives 0 for a path that does not exist.
  EXPECT_EQ(SyncHandle::Create(Q(P("none")), HANDLE_FILE)->GetSize(), 0);
}

TEST_F(Handles, FileWithoutCacheReadsAndWritesTheSame) {
  SyncHandlePtr h = SyncHandle::Create(Q(P("f")), HANDLE_FILE);
  // Open's second argument is true here. The same write, overwrite and read calls must return
  // exactly the bytes that were written.
  ASSERT_TRUE(h->Open(OPEN_CREATE_NEW, true));
  std::vector<char> data(1 << 20);
  // 31 is odd, so the low byte of i * 31 cycles through all 256 values, and a block landing at the
  // wrong offset would show up.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
  EXPECT_EQ(h->Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(h->WriteAt(data.data(), 100, 5000));
  std::vector<char> back(data.size());
  EXPECT_TRUE(h->ReadAt(back.data(), back.size(), 0));
  // The same overwrite is applied to the reference data, copying the first 100 bytes to offset
  // 5000.
  std::memcpy(data.data() + 5000, data.data(), 100);
  EXPECT_EQ(back, data);
  h->Close();
}

TEST_F(Handles, FileCreateCopyAndDelete) {
  WriteText(P("old"), "previous");
  SyncHandlePtr h = SyncHandle::Create(Q(P("old")), HANDLE_FILE);
  // CreateOnDisk empties a file that already exists and leaves the handle closed. The new mode is
  // 0666 masked by the process umask.
  EXPECT_TRUE(h->CreateOnDisk());
  EXPECT_EQ(ReadText(P("old")), "");
  EXPECT_EQ(ModeOf(P("old")), 0666 & ~static_cast<int>(saved_umask()));
  EXPECT_FALSE(h->IsOpen());

  WriteText(P("src"), "source data");
  ASSERT_TRUE(SetAttr(P("src"), "user.s", "stream"));
  SyncHandlePtr copy = SyncHandle::Create(Q(P("copy")), HANDLE_FILE);
  // A file copy brings the user attributes along with the content.
  EXPECT_TRUE(copy->CopyFrom(P("src").c_str(), HANDLE_FILE));
  EXPECT_EQ(ReadText(P("copy")), "source data");
  EXPECT_EQ(GetAttr(P("copy"), "user.s"), "stream");
  EXPECT_FALSE(copy->CopyFrom(P("none").c_str(), HANDLE_FILE));
  EXPECT_EQ(copy->GetError(), ENOENT);
  uint64_t asserts = assert_failed_count();
  // Copying a file from a folder type fails and raises exactly one assert.
  EXPECT_FALSE(copy->CopyFrom(P("src").c_str(), HANDLE_FOLDER));
  EXPECT_EQ(assert_failed_count(), asserts + 1);

  // A stream's content becomes a file.
  SyncHandlePtr from_stream = SyncHandle::Create(Q(P("from_stream")), HANDLE_FILE);
  // The source path "src/s" names stream "s" of host "src". Its value becomes the new file's
  // content, and the handle stays closed afterwards.
  EXPECT_TRUE(from_stream->CopyFrom(P("src/s").c_str(), HANDLE_STREAM));
  EXPECT_EQ(ReadText(P("from_stream")), "stream");
  EXPECT_FALSE(from_stream->IsOpen());
  EXPECT_FALSE(from_stream->CopyFrom(P("src/absent").c_str(), HANDLE_STREAM));

  EXPECT_TRUE(copy->Delete(false));
  EXPECT_TRUE(is_missing_path(P("copy").c_str()));
  // A second delete of the same path fails and keeps ENOENT.
  EXPECT_FALSE(copy->Delete(false));
  EXPECT_EQ(copy->GetError(), ENOENT);
}

TEST_F(Handles, DeleteStreams) {
  WriteText(P("plain"), "x");
  // A file with no attributes succeeds. On "f", every user attribute is removed while the content
  // stays, and a missing path fails.
  EXPECT_TRUE(SyncHandle::Create(Q(P("plain")), HANDLE_FILE)->DeleteStreams());
  WriteText(P("f"), "x");
  ASSERT_TRUE(SetAttr(P("f"), "user.a", "1"));
  ASSERT_TRUE(SetAttr(P("f"), "user.b", "2"));
  EXPECT_TRUE(SyncHandle::Create(Q(P("f")), HANDLE_FILE)->DeleteStreams());
  SyncFileInfo info(P("f").c_str());
  ASSERT_TRUE(info.ListStreams());
  EXPECT_TRUE(info.streams.empty());
  EXPECT_EQ(ReadText(P("f")), "x");
  EXPECT_FALSE(SyncHandle::Create(Q(P("none")), HANDLE_FILE)->DeleteStreams());
}

TEST_F(Handles, FolderCreateAndDelete) {
  SyncHandlePtr h = SyncHandle::Create(Q(P("a/b/c")), HANDLE_FOLDER);
  // A folder handle cannot be opened for reading. CreateOnDisk makes the missing parents "a" and
  // "b" too, and calling it again on the existing folder still succeeds.
  EXPECT_FALSE(h->Open(OPEN_READ));
  EXPECT_TRUE(h->CreateOnDisk());
  EXPECT_TRUE(is_directory(P("a/b/c").c_str()));
  EXPECT_TRUE(h->CreateOnDisk());

  SyncHandlePtr a = SyncHandle::Create(Q(P("a")), HANDLE_FOLDER);
  // Without recursion a non-empty folder fails with ENOTEMPTY. Delete(true) removes the whole
  // tree.
  EXPECT_FALSE(a->Delete(false));
  EXPECT_EQ(a->GetError(), ENOTEMPTY);
  EXPECT_TRUE(a->Delete(true));
  EXPECT_TRUE(is_missing_path(P("a").c_str()));

  WriteText(P("file"), "x");
  // The path runs through a regular file, so the folder cannot be made beneath it.
  SyncHandlePtr blocked = SyncHandle::Create(Q(P("file/sub")), HANDLE_FOLDER);
  EXPECT_FALSE(blocked->CreateOnDisk());
  EXPECT_EQ(blocked->GetError(), EEXIST);  // a file where a folder must be
}

TEST_F(Handles, SymlinkTakesItsTargetFromTheWrittenBytes) {
  WriteText(P("link"), "a file in the way");
  // A link handle takes its target from the bytes written to it. CreateOnDisk replaces the file
  // already at the path with the link.
  SyncHandlePtr h = SyncHandle::Create(Q(P("link")), HANDLE_SYMLINK);
  const char bytes[] = "target/path\0ignored";
  // sizeof bytes is 20, counting both zero bytes, but Write reports 11, the length up to the first
  // zero byte.
  EXPECT_EQ(h->Write(bytes, sizeof bytes), 11);
  EXPECT_TRUE(h->CreateOnDisk());
  EXPECT_EQ(read_link(P("link").c_str()), "target/path");
  // Without a zero byte the count ends the target: nothing past it is read.
  auto* link = static_cast<SymlinkHandle*>(h.get());
  std::vector<char> unterminated{'t', 'o', 'o', 'l', 'o', 'n', 'g'};
  EXPECT_EQ(link->Write(unterminated.data(), 3), 3);
  EXPECT_EQ(link->GetTarget(), "too");
  // A count of 0 leaves an empty target.
  EXPECT_EQ(link->Write(unterminated.data(), 0), 0);
  EXPECT_EQ(link->GetTarget(), "");
  link->SetTarget(qstring("target/path"));
  // A link handle refuses to open for reading even with the link present on disk.
  EXPECT_FALSE(h->Open(OPEN_READ));
  EXPECT_EQ(SyncFileInfo(P("link").c_str()).GetEntryType(), ENTRY_SYMLINK);
  // Delete removes the link itself. A second delete fails with ENOENT.
  EXPECT_TRUE(h->Delete(false));
  EXPECT_TRUE(is_missing_path(P("link").c_str()));
  EXPECT_FALSE(h->Delete(false));
  EXPECT_EQ(h->GetError(), ENOENT);
}

// Each test starts with a file "host" holding "host content". Stream(name) addresses the stream
// "name" of that file through the path "host/name".
class Streams : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    WriteText(P("host"), "host content");
  }
  SyncHandlePtr Stream(const char* name) {
    return SyncHandle::Create(Q(P(std::string("host/") + name)), HANDLE_STREAM);
  }
};

// Each mode is tried on a fresh handle to a stream that does not exist. The read-type modes and
// OPEN_EXISTING fail with ENODATA, the write-type modes open an empty stream, and in no case does
// closing create the attribute.
TEST_F(Streams, OpenModesOnAnAbsentStream) {
  struct Case {
    int mode;
    bool opens;
  };
  const Case cases[] = {{OPEN_READ, false},      {OPEN_READ_JOB, false},  {OPEN_COPY_SOURCE, false},
                        {OPEN_EXISTING, false},  {OPEN_READ_WRITE, true}, {OPEN_WRITE_JOB, true},
                        {OPEN_CREATE_NEW, true}, {OPEN_APPEND, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SyncHandlePtr s = Stream("absent");
    EXPECT_EQ(s->Open(c.mode), c.opens);
    if (!c.opens) {
      EXPECT_EQ(s->GetError(), ENODATA);
    }
    EXPECT_EQ(s->GetSize(), 0);
    // Closing without writing creates nothing.
    s->Close();
    EXPECT_EQ(GetAttr(P("host"), "user.absent"), "<none>");
  }
}

// Written bytes are held by the handle and stored as user.<name> on Close or Flush. The size read
// back after Close is the 10 that were written.
TEST_F(Streams, WriteGrowsAndCloseStoresTheAttribute) {
  SyncHandlePtr s = Stream("note");
  ASSERT_TRUE(s->Open(OPEN_WRITE_JOB));
  EXPECT_EQ(s->Write("0123456789", 10), 10);
  EXPECT_EQ(s->GetSize(), 10);
  EXPECT_EQ(s->GetName(), "note");
  // A stream reports -1 as its modification time.
  EXPECT_EQ(s->GetModificationTime(), -1);
  s->Close();
  EXPECT_EQ(GetAttr(P("host"), "user.note"), "0123456789");
  EXPECT_EQ(s->GetSize(), 10);

  ASSERT_TRUE(s->Open(OPEN_READ_JOB));
  char buf[16] = {};
  EXPECT_TRUE(s->ReadAt(buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  // At offset 7 only 3 of the 4 bytes remain, so ReadAt fails and the stream stores the value 1.
  EXPECT_FALSE(s->ReadAt(buf, 4, 7));
  EXPECT_EQ(s->GetError(), 1);
  EXPECT_TRUE(s->Seek(8));
  // After Seek(8), 2 bytes remain, and a further read at the end returns 0.
  EXPECT_EQ(s->Read(buf, sizeof buf), 2);
  EXPECT_EQ(s->Read(buf, sizeof buf), 0);
  // Read-only: no change.
  EXPECT_EQ(s->Write("x", 1), 0);
  EXPECT_FALSE(s->WriteAt("x", 1, 0));
  EXPECT_FALSE(s->Truncate(2));
  s->Close();

  ASSERT_TRUE(s->Open(OPEN_EXISTING));
  EXPECT_TRUE(s->WriteAt("AB", 2, 8));
  // WriteAt may not pass the current end: 8 + 2 reaches exactly 10, while 8 + 3 fails with 1.
  // Write at the end grows the stream, taking it to 12 bytes.
  EXPECT_FALSE(s->WriteAt("ABC", 3, 8));
  EXPECT_EQ(s->GetError(), 1);
  EXPECT_TRUE(s->Seek(10));
  EXPECT_EQ(s->Write("++", 2), 2);
  // Flush stores the value while the handle stays open.
  EXPECT_TRUE(s->Flush());
  EXPECT_EQ(GetAttr(P("host"), "user.note"), "01234567AB++");
  // The shortened value, 3 bytes, is stored by the Close that follows.
  EXPECT_TRUE(s->Truncate(3));
  s->Close();
  EXPECT_EQ(GetAttr(P("host"), "user.note"), "012");

  ASSERT_TRUE(s->Open(OPEN_APPEND));
  // OPEN_APPEND keeps the stored "012" and writes after it.
  EXPECT_EQ(s->Write("345", 3), 3);
  s->Close();
  EXPECT_EQ(GetAttr(P("host"), "user.note"), "012345");

  // Creating afresh removes what was there.
  ASSERT_TRUE(s->Open(OPEN_CREATE_NEW));
  // Opening with OPEN_CREATE_NEW removes the attribute at once, before anything is written, and
  // the host's content is not touched.
  EXPECT_EQ(s->GetSize(), 0);
  EXPECT_EQ(GetAttr(P("host"), "user.note"), "<none>");
  s->Close();
  EXPECT_EQ(ReadText(P("host")), "host content");
}

TEST_F(Streams, CopyAndDelete) {
  ASSERT_TRUE(SetAttr(P("host"), "user.src", "payload"));
  SyncHandlePtr s = Stream("dst");
  // A stream copy and a file copy both store the source bytes as the attribute, and the handle is
  // left closed.
  EXPECT_TRUE(s->CopyFrom(P("host/src").c_str(), HANDLE_STREAM));
  EXPECT_EQ(GetAttr(P("host"), "user.dst"), "payload");
  EXPECT_FALSE(s->IsOpen());

  WriteText(P("file"), "from a file");
  EXPECT_TRUE(s->CopyFrom(P("file").c_str(), HANDLE_FILE));
  EXPECT_EQ(GetAttr(P("host"), "user.dst"), "from a file");

  // An empty source leaves the stream removed.
  WriteText(P("empty"), "");
  // With an empty source the copy reports failure, and the attribute is removed instead of being
  // stored with size 0.
  EXPECT_FALSE(s->CopyFrom(P("empty").c_str(), HANDLE_FILE));
  EXPECT_EQ(GetAttr(P("host"), "user.dst"), "<none>");

  EXPECT_TRUE(Stream("src")->Delete(false));
  EXPECT_EQ(GetAttr(P("host"), "user.src"), "<none>");
  SyncHandlePtr gone = Stream("src");
  EXPECT_FALSE(gone->Delete(false));
  // Deleting a stream that is absent fails with ENODATA.
  EXPECT_EQ(gone->GetError(), ENODATA);
}

TEST_F(Streams, AStreamLargerThanTheFileSystemTakesReportsItsError) {
  SyncHandlePtr s = Stream("big");
  ASSERT_TRUE(s->Open(OPEN_WRITE_JOB));
  std::vector<char> big(1 << 20, 'b');
  // The 1 MiB write succeeds because it is only held in memory. Flush fails with E2BIG or ENOSPC,
  // depending on the file system.
  EXPECT_EQ(s->Write(big.data(), big.size()), static_cast<int64_t>(big.size()));
  EXPECT_FALSE(s->Flush());
  int e = s->GetError();
  EXPECT_TRUE(e == E2BIG || e == ENOSPC) << e;
  s->Close();
  // The error stays after Close, and no part of the value is stored.
  EXPECT_EQ(s->GetError(), e);
  EXPECT_EQ(GetAttr(P("host"), "user.big"), "<none>");
}

TEST_F(Streams, NamesNeverReachOtherAttributeNamespaces) {
  for (const char* name : {"system.posix_acl_access", "trusted.x", "security.selinux"}) {
    SCOPED_TRACE(name);
    // A name from another namespace is prefixed with "user.", so it lands in user.<name>, and the
    // namespace it names stays empty.
    SyncHandlePtr s = Stream(name);
    ASSERT_TRUE(s->Open(OPEN_WRITE_JOB));
    EXPECT_EQ(s->Write("v", 1), 1);
    s->Close();
    EXPECT_EQ(s->GetError(), 0);
    EXPECT_EQ(GetAttr(P("host"), std::string("user.") + name), "v");
    EXPECT_EQ(GetAttr(P("host"), name), "<none>");
  }
  // A name already in the user namespace is kept as it is.
  SyncHandlePtr u = Stream("user.kept");
  ASSERT_TRUE(u->Open(OPEN_WRITE_JOB));
  u->Write("k", 1);
  u->Close();
  EXPECT_EQ(GetAttr(P("host"), "user.kept"), "k");

  // The empty name, ".", ".." and a bare "user." are refused with EINVAL when opening.
  for (const char* name : {"", ".", "..", "user."}) {
    SCOPED_TRACE(name);
    SyncHandlePtr s = Stream(name);
    EXPECT_FALSE(s->Open(OPEN_WRITE_JOB));
    EXPECT_EQ(s->GetError(), EINVAL);
  }
  // With "user." in front, 251 bytes become 256, one past the 255-byte limit Linux puts on
  // attribute names.
  SyncHandlePtr too_long = Stream(std::string(251, 'n').c_str());
  EXPECT_FALSE(too_long->Open(OPEN_WRITE_JOB));
}

TEST_F(Handles, OneHandleSharedByThreads) {
  SyncHandlePtr h = SyncHandle::Create(Q(P("f")), HANDLE_FILE);
  ASSERT_TRUE(h->Open(OPEN_WRITE_JOB));
  // Eight threads write 64 blocks of 512 bytes through one handle. Block b belongs to thread b %
  // 8, so writes never overlap, and the file must end at 32768 bytes with each block holding its
  // thread's letter.
  const int kThreads = 8, kBlocks = 64, kBlock = 512;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<char> block(kBlock, static_cast<char>('a' + t));
      for (int b = t; b < kBlocks; b += kThreads) h->WriteAt(block.data(), kBlock, b * kBlock);
    });
  }
  for (auto& th : threads) th.join();
  std::string content = ReadText(P("f"));
  ASSERT_EQ(content.size(), static_cast<size_t>(kBlocks * kBlock));
  for (int b = 0; b < kBlocks; b++)
    EXPECT_EQ(content.substr(b * kBlock, kBlock), std::string(kBlock, static_cast<char>('a' + b % kThreads)));
}

}  // namespace
