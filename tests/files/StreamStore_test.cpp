// Where a stream's data ends up: the file's attribute when the volume takes
// it, else the stream file under ".sync/Streams/" (a value too large for an
// attribute, a refusal of the file system, a volume without streams); a
// stream file already there is kept, and a link in the way stops the move.
#include "files/StreamStore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/SyncFileEntry.h"
#include "platform/Xattr.h"
#include "tests/common/fs_support.h"
#include "tests/files/entry_support.h"

namespace {

class StreamStoreTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    root = P("folder");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/.sync").c_str(), 0755), 0);
    WriteText(root + "/doc.txt", "document");
  }
  void TearDown() override { xattr_refuse_sets_for_test(0, 0); }

  // The stream "tags" of doc.txt whose data is `value`, waiting in its
  // download file.
  SyncFileEntry Arrived(const std::string& value) {
    uint8_t hash[20];
    memset(hash, static_cast<uint8_t>(value.size()), sizeof hash);
    SyncFileEntry e(*key, entry_test::path_of({"doc.txt", "tags"}), qstring(root.c_str()), hash, 1, value.size(),
                    SyncFileEntry::kStream);
    source = e.GetPlaceholderFilePath().c_str();
    WriteText(source, value);
    return e;
  }

  std::shared_ptr<FolderKey> key = entry_test::v2_key();
  std::string root;
  std::string source;
};

TEST_F(StreamStoreTest, TheAttributeWhenTheVolumeTakesTheValueElseTheStreamFile) {
  const std::string small = "red, blue";
  const std::string large(100 * 1024, 'r');  // more than any attribute may hold
  struct Case {
    const char* what;
    const std::string& value;
    bool supported;
    int refused;
    bool in_file;
  } cases[] = {
      {"kept as the attribute", small, true, 0, false},
      {"too large for an attribute", large, true, 0, true},
      {"refused by the file system", small, true, ENOSPC, true},
      {"a volume without streams", small, false, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    lremovexattr((root + "/doc.txt").c_str(), "user.tags");
    SyncFileEntry stream = Arrived(k.value);
    xattr_refuse_sets_for_test(k.refused, 0);
    StreamStoreResult r = StoreStreamData(qstring(root.c_str()), stream, qstring(source.c_str()), k.supported, nullptr);
    xattr_refuse_sets_for_test(0, 0);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(r.in_file, k.in_file);
    EXPECT_EQ(ModeOf(source), -1) << "the download file is gone";
    std::string file = stream.GetStreamFilePath().c_str();
    EXPECT_EQ(ReadText(file), k.in_file ? k.value : "<missing>");
    EXPECT_EQ(GetAttr(root + "/doc.txt", "user.tags"), k.in_file ? "<none>" : k.value);
    unlink(file.c_str());
  }
}

TEST_F(StreamStoreTest, AStreamFileAlreadyThereIsKeptAndALinkInTheWayStopsTheMove) {
  SyncFileEntry stream = Arrived("value");
  std::string file = stream.GetStreamFilePath().c_str();
  ASSERT_TRUE(create_directories(file.c_str()));
  WriteText(file, "value");
  StreamStoreResult kept = StoreStreamData(qstring(root.c_str()), stream, qstring(source.c_str()), false, nullptr);
  EXPECT_TRUE(kept.stored && kept.in_file);
  EXPECT_EQ(ReadText(file), "value");
  EXPECT_EQ(ModeOf(source), -1);

  // ".sync/Streams" leads outside the folder: nothing is written there.
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  ASSERT_TRUE(delete_tree((root + "/.sync/Streams").c_str()));
  ASSERT_EQ(symlink(P("outside").c_str(), (root + "/.sync/Streams").c_str()), 0);
  Arrived("value");
  StreamStoreResult refused = StoreStreamData(qstring(root.c_str()), stream, qstring(source.c_str()), false, nullptr);
  EXPECT_FALSE(refused.stored);
  DIR* d = opendir(P("outside").c_str());
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(n, 0);
}

}  // namespace
