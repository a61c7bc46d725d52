// A test folder whose files a read-write peer publishes: the files are
// written here and received from the peer as that very version, so they
// are complete here without a transfer. Settle waits until the watcher's
// changes were looked at and every job they made has run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/SyncTorrentCreator.h"
#include "tests/files/controller_support.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"

inline std::vector<std::string> split_path(const std::string& rel) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t slash; (slash = rel.find('/', at)) != std::string::npos; at = slash + 1)
    out.push_back(rel.substr(at, slash - at));
  out.push_back(rel.substr(at));
  return out;
}

class PublishedFolder : public ::testing::Test {
 protected:
  // The threads, and a controller for a new folder under `key`.
  void Start(std::shared_ptr<FolderKey> key, bool selective = false) {
    h.key = std::move(key);
    h.Start();
    if (!selective) {
      c = h.MakeNew().get();
      return;
    }
    auto made = SyncFilesController::Create(SyncFilesController::kPlainController);
    CoreLock lock;
    made->Init(h.root.c_str(), h.key, false, true, &h.folder, h.journal);
    h.controllers.push_back(made);
    c = made.get();
  }

  // The files, written here and received from the read-write side as that
  // very version: complete here. Folders on the way come first.
  void Publish(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<entry_test::PlainEntry> folders, versions;
    for (const auto& [rel, content] : files) {
      paths_.push_back(rel);
      std::vector<std::string> path = split_path(rel);
      for (size_t i = 1; i < path.size(); i++)
        folders.push_back({.path = {path.begin(), path.begin() + i}, .type = SyncFileEntry::kFolder, .perm = 493});
      if (path.size() > 1) paths_.push_back(path[0]);
    }
    if (!folders.empty()) h.FromPeer(c, folders);
    for (const auto& [rel, content] : files) write_file(h.Path(rel), content);
    Settle();
    for (const auto& [rel, content] : files) versions.push_back(VersionOf(rel));
    h.FromPeer(c, versions);
    CoreLock lock;
    for (const auto& [rel, content] : files) {
      SyncFileEntry* e = c->GetEntryByPath(rel.c_str());
      ASSERT_TRUE(e && e->IsDownloaded()) << rel;
    }
  }
  // The entry a read-write device sends for the file now at `rel`.
  entry_test::PlainEntry VersionOf(const std::string& rel) {
    SyncFileInfo info(h.Path(rel).c_str());
    EXPECT_TRUE(info.Load());
    SyncTorrentCreator creator(std::make_shared<RootedFileHandle>(qstring(h.root.c_str()), info.path), info.GetSize(),
                               h.key);
    EXPECT_TRUE(creator.Open());
    while (creator.HashNextPieces()) {
    }
    EXPECT_TRUE(creator.Finish());
    return {.path = split_path(rel),
            .mtime = info.GetModificationTime(),
            .size = info.GetSize(),
            .pieces = static_cast<int>(creator.GetPieceCount()),
            .content_hash = std::string(reinterpret_cast<const char*>(creator.GetContentHash()), 20)};
  }
  // Once the watcher's changes so far were looked at by the controller (the
  // scanner hands a path over after a quiet second or two, real time) and
  // every job they made has run.
  void Settle() {
    h.Settle();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      h.Idle(c);
      bool quiet = true;
      SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance();
      for (const std::string& rel : paths_) {
        SyncFolderScanner::PendingRecord r;
        if (scanner->GetRecord(h.Path(rel).c_str(), &r) && (r.dispatched_at == 0 || !r.consumed)) quiet = false;
      }
      if (quiet) {
        h.Idle(c);
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the changes were never looked at";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The paths whose changes Settle waits for.
  void Watch(std::initializer_list<const char*> rels) { paths_.insert(paths_.end(), rels.begin(), rels.end()); }
  SyncFileEntry* Entry(const std::string& rel) { return c->GetEntryByPath(rel.c_str()); }

  entry_test::ThisDevice device;
  entry_test::KeyFamily family = entry_test::v3_family();
  controller_test::Harness h;
  SyncFilesController* c = nullptr;
  std::vector<std::string> paths_;
};
