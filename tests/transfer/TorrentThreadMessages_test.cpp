// The transfer's messages: metadata for a folder that went meanwhile is
// dropped; a finish message keeps its transfer alive until it is destroyed;
// the entry messages give the live entry the copy's name on disk before they
// act, and each does its own work in the controller's queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/network.h"
#include "runtime/CoreLock.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/torrent_support.h"
#include "transfer/TorrentSession.h"

namespace {

class Messages : public TorrentTest {};

TEST_F(Messages, MetadataIsStoredOnlyWhileTheFolderStillExists) {
  FakeEntry entry = MakeEntry(Bytes(40000, 1), 16384);
  for (bool folder_alive : {true, false}) {
    auto controller = std::make_shared<TestController>(key_);
    SyncTorrentMetaReceivedThreadMessage message(controller, entry, metadata_.buffer);
    std::weak_ptr<TestController> watch = controller;
    std::shared_ptr<TestController> kept = folder_alive ? controller : nullptr;
    controller.reset();
    CoreLock lock;
    message.Execute();  // nothing to do, and nothing breaks, for a folder that went
    if (!folder_alive) {
      EXPECT_TRUE(watch.expired());
      continue;
    }
    auto stored = kept->stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, std::string(reinterpret_cast<const char*>(entry.file_hash), 20));
    EXPECT_EQ(stored[0].second.size(), static_cast<size_t>(metadata_.buffer.size()));
  }
}

TEST_F(Messages, AFinishMessageKeepsItsTransferUntilTheMessageIsDestroyed) {
  LogCapture log;
  const std::string content = Bytes(3 * 32768 + 5, 2);
  TorrentFile* t = Make(MakeEntry(content, 32768));
  Start(t);
  ASSERT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
  peers_.push_back(
      std::make_unique<ScriptedPeer>(t, reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0xA1));
  {
    NetworkLock lock;
    peers_.back()->Attach();
  }
  ASSERT_TRUE(Download(t, {peers_.back().get()}));
  std::vector<std::unique_ptr<TorrentEntryMessage>> queued = controller_->Take();
  ASSERT_EQ(queued.size(), 2u);  // the reset of a new download, and the finish
  EXPECT_STREQ(queued[1]->GetName(), "SyncTorrentFinishThreadMessage");

  {
    NetworkLock lock;
    t->Remove();
  }
  ASSERT_TRUE(RunUntil([&] { return t->storage().pending_jobs() == 1; }));
  SyncBarrier();
  {
    NetworkLock lock;
    EXPECT_TRUE(TorrentSession::Instance()->Contains(t));
  }
  EXPECT_EQ(log.Count("]: deleted"), 0);

  queued.clear();  // the files controller is done with the message
  SyncBarrier();
  {
    NetworkLock lock;
    EXPECT_FALSE(TorrentSession::Instance()->Contains(t));
  }
  EXPECT_EQ(log.Count("]: deleted"), 1);
}

// Each entry message against a live entry whose name on disk differs from
// the copy's.
TEST_F(Messages, EntryMessagesRestoreTheNameOnDiskFirstThenDoTheirWork) {
  const std::string content = Bytes(5000, 3);
  FakeEntry entry = MakeEntry(content, 16384);
  entry.name_on_disk = "File (conflict).bin";
  TorrentFile* t = Make(entry);

  struct Row {
    std::unique_ptr<TorrentEntryMessage> message;
    const char* name;
    int priority;
    std::vector<std::string> events;
  };
  std::vector<Row> rows;
  rows.push_back({std::make_unique<SyncResetHavePiecesThreadMessage>(entry),
                  "SyncResetHavePiecesThreadMessage",
                  2,
                  {"name:File (conflict).bin", "reset"}});
  rows.push_back({std::make_unique<SyncTorrentFinishThreadMessage>(entry, 3, t),
                  "SyncTorrentFinishThreadMessage",
                  2,
                  {"name:File (conflict).bin", "finished:3"}});
  rows.push_back(
      {std::make_unique<EntryChangedOnDiskMessage>(entry, false), "EntryChangedOnDiskMessage", 0, {"rescan"}});
  rows.push_back({std::make_unique<EntryChangedOnDiskMessage>(entry, true),
                  "EntryChangedOnDiskMessage",
                  0,
                  {"changed-flag", "rescan"}});
  for (Row& row : rows) {
    LiveEntry live;
    live.name_on_disk = "";  // the tree still knows the sync name only
    EXPECT_STREQ(row.message->GetName(), row.name);
    EXPECT_EQ(row.message->GetPriority(), row.priority);
    EXPECT_EQ(std::string(row.message->path().c_str()), "file.bin");
    CoreLock lock;
    row.message->Execute(live);
    EXPECT_EQ(live.events, row.events) << row.name;
  }
  {
    // The finish message held the storage while it lived.
    NetworkLock lock;
    EXPECT_EQ(t->storage().pending_jobs(), 1);
  }
  rows.clear();
  NetworkLock lock;
  EXPECT_EQ(t->storage().pending_jobs(), 0);
}

}  // namespace
