// The running folders: kept in priority order (equal priorities in the
// order they came), each entered once, and found by id, share id, path, a
// file inside a folder with a files controller, and not by an info hash no
// transfer has.
#include "sync/FolderRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "sync/SyncFolder.h"

namespace {

class FolderRegistryTest : public ::testing::Test {
 protected:
  SyncFolder* Folder(const char* path, int32_t priority, uint64_t id) {
    auto f = std::make_unique<SyncFolder>(path, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                                          kFolderAccessReadWrite, id);
    f->SetPriority(priority);
    made_.push_back(std::move(f));
    return made_.back().get();
  }
  void TearDown() override { registry_.TakeAll(); }

  CoreLock lock_;
  FolderRegistry registry_;
  std::vector<std::unique_ptr<SyncFolder>> made_;
};

TEST_F(FolderRegistryTest, KeepsPriorityOrderAndEntersAFolderOnce) {
  SyncFolder* low = Folder("/r/low", 1, 1);
  SyncFolder* high = Folder("/r/high", 9, 2);
  SyncFolder* low_too = Folder("/r/low-too", 1, 3);
  EXPECT_TRUE(registry_.Add(low));
  EXPECT_TRUE(registry_.Add(high));
  EXPECT_TRUE(registry_.Add(low_too));
  EXPECT_FALSE(registry_.Add(low));
  EXPECT_FALSE(registry_.Add(nullptr));
  EXPECT_EQ(registry_.All(), (std::vector<SyncFolder*>{high, low, low_too}));
  EXPECT_TRUE(registry_.Remove(low));
  EXPECT_FALSE(registry_.Remove(low));
  EXPECT_FALSE(registry_.Contains(low));
  EXPECT_EQ(registry_.TakeAll(), (std::vector<SyncFolder*>{high, low_too}));
  EXPECT_TRUE(registry_.empty());
}

TEST_F(FolderRegistryTest, FindsAFolderByIdShareIdAndPath) {
  SyncFolder* a = Folder("/r/a", 0, 11);
  SyncFolder* b = Folder("/r/b", 0, 12);
  registry_.Add(a);
  registry_.Add(b);
  int64_t index = 7;
  EXPECT_EQ(registry_.FindById(12, &index), b);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(registry_.FindById(13, &index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(registry_.FindByShareId(a->GetShareId()), a);
  EXPECT_EQ(registry_.FindByShareId(Vector<uint8_t>()), nullptr);
  std::shared_ptr<FolderKey> other = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
  EXPECT_EQ(registry_.FindByShareId(other->GetShareId()), nullptr);
  EXPECT_EQ(registry_.FindByPath("/r/b/"), b);
  EXPECT_EQ(registry_.FindByPath("/r/c"), nullptr);
  // Only a folder with a files controller holds files.
  EXPECT_EQ(registry_.FindForFile("/r/a/x.txt"), nullptr);
  const uint8_t unknown_hash[20] = {0xEE, 1};
  EXPECT_EQ(registry_.FindByInfoHash(unknown_hash), nullptr);
}

}  // namespace
