// The fixture of the transfer-object tests: a folder on disk, the disk I/O
// thread, the process's sync thread (the deferred deletions and the stored
// metadata run there), a files controller, and the test thread in the
// network thread's place collecting disk completions under the network lock.
// Every transfer a test makes is removed and deleted before the next test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Thread.h"
#include "tests/common/temp_dir.h"
#include "tests/transfer/scripted_peer.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/TorrentFile.h"
#include "transfer/diskio.h"

class TorrentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An entry for `rel` of `size` bytes in pieces of `piece_length`, with the
  // metadata of `content` (whose file hash it carries).
  FakeEntry MakeEntry(const std::string& content, uint64_t piece_length, const std::string& rel = "file.bin");
  // A listed transfer for the entry; with metadata it loads `metadata_`,
  // without it waits for peers. Not started.
  TorrentFile* Make(const FakeEntry& entry, bool with_metadata = true);
  // Start under the network lock.
  void Start(TorrentFile* t);
  // Collects disk completions (network lock held around each round) until
  // `done` holds; false after 30 s of real time.
  bool RunUntil(const std::function<bool()>& done);
  // Serves with every peer and collects completions until the transfer has
  // queued its finish message or recorded an error.
  bool Download(TorrentFile* t, const std::vector<ScriptedPeer*>& peers);
  // Returns once every message posted to the sync thread so far has run.
  void SyncBarrier();
  // Removes the transfer and waits until it has been deleted.
  bool RemoveAndWait(TorrentFile* t);
  std::string P(const std::string& rel) const { return dir_ / rel; }
  static std::string Bytes(uint64_t size, uint32_t seed);
  static std::string ReadFile(const std::string& path);

  TempDir dir_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<TestController> controller_;
  BuiltMetadata metadata_;
  std::vector<TorrentFile*> made_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  Thread disk_{DiskIO::Stop};
  uint64_t asserts_before_ = 0;
};
