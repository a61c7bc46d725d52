// The tree hash of a folder of 100,000 entries (10 folders of 10 folders of
// 1,000 files): brought up to date after one file changed, against hashing the
// whole tree once. And finding a file by its info hash (what every incoming
// peer-wire connection asks): in the tree's index, against a walk. And the
// look for the next 101 files to fetch: resumed where the last look stopped,
// against a walk of the whole tree (what every such look cost before).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/FoundationSettings.h"

namespace {

const uint8_t kHash[20] = {1, 2, 3};

std::shared_ptr<FolderKey> bench_key() {
  static std::shared_ptr<FolderKey> key = [] {
    uint8_t id[20] = {0xD1};
    foundation_settings::set_peer_id(id);
    return CreateUnmanagedFolderKey("AABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  }();
  return key;
}

// 100 folders and 100,000 files below them.
std::unique_ptr<SyncFileEntryTree> build_tree() {
  std::shared_ptr<FolderKey> key = bench_key();
  auto tree = std::make_unique<SyncFileEntryTree>(qstring("/data/folder"));
  for (int a = 0; a < 10; a++) {
    std::string da = "dir" + std::to_string(a);
    tree->AddOrUpdateEntry(
        SyncFileEntry(*key, PathVector(qstring(da.c_str())), "/data/folder", SyncFileEntry::kFolder));
    for (int b = 0; b < 10; b++) {
      std::string db = da + "/sub" + std::to_string(b);
      tree->AddOrUpdateEntry(
          SyncFileEntry(*key, PathVector(qstring(db.c_str())), "/data/folder", SyncFileEntry::kFolder));
      for (int f = 0; f < 1000; f++) {
        std::string path = db + "/file" + std::to_string(f) + ".txt";
        tree->AddOrUpdateEntry(SyncFileEntry(*key, PathVector(qstring(path.c_str())), "/data/folder", kHash, 4, 4 << 15,
                                             SyncFileEntry::kFile));
      }
    }
  }
  return tree;
}

void BM_TreeHashAfterOneChange(benchmark::State& state) {
  auto tree = build_tree();
  tree->GetTreeHash();
  SyncNode* node = tree->FindNode("dir7/sub3/file500.txt");
  int64_t t = 1;
  for (auto _ : state) {
    node->entry->SetTime(++t);
    benchmark::DoNotOptimize(tree->GetTreeHash());
  }
  state.counters["entries"] = 100110;
}
BENCHMARK(BM_TreeHashAfterOneChange)->Unit(benchmark::kMicrosecond);

void BM_TreeHashWhole(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = build_tree();
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree->GetTreeHash());
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TreeHashWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

// The info hash of one file deep in the tree.
const uint8_t* deep_info_hash(SyncFileEntryTree& tree) {
  return tree.FindNode("dir7/sub3/file500.txt")->entry->GetInfoHash();
}

void BM_FindByInfoHashIndexed(benchmark::State& state) {
  auto tree = build_tree();
  uint8_t wanted[20];
  memcpy(wanted, deep_info_hash(*tree), sizeof wanted);
  tree->FindByInfoHash(wanted);  // builds the index
  for (auto _ : state) benchmark::DoNotOptimize(tree->FindByInfoHash(wanted));
}
BENCHMARK(BM_FindByInfoHashIndexed)->Unit(benchmark::kMicrosecond);

void BM_FindByInfoHashWalk(benchmark::State& state) {
  auto tree = build_tree();
  uint8_t wanted[20];
  memcpy(wanted, deep_info_hash(*tree), sizeof wanted);
  for (auto _ : state) {
    SyncFileEntry* found = nullptr;
    for (auto it = tree->Begin(); it != tree->End() && !found; it.Next())
      if (it.Get()->entry && memcmp(it.Get()->entry->GetInfoHash(), wanted, 20) == 0) found = it.Get()->entry;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindByInfoHashWalk)->Unit(benchmark::kMicrosecond);

// The download scheduling's look: the next 101 files after the last look.
void BM_NextFilesResumed(benchmark::State& state) {
  auto tree = build_tree();
  SyncFileEntryTree::WalkPlace place;
  for (auto _ : state) {
    size_t taken = 0;
    tree->WalkRound(place, [&](SyncNode* node) {
      if (node->entry && node->entry->GetType() == SyncFileEntry::kFile) taken++;
      return taken <= 100;
    });
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_NextFilesResumed)->Unit(benchmark::kMicrosecond);

void BM_NextFilesWholeWalk(benchmark::State& state) {
  auto tree = build_tree();
  for (auto _ : state) {
    std::vector<SyncFileEntry*> wanted;
    for (auto it = tree->Begin(); it != tree->End(); it.Next())
      if (it.Get()->entry && it.Get()->entry->GetType() == SyncFileEntry::kFile) wanted.push_back(it.Get()->entry);
    benchmark::DoNotOptimize(wanted.data());
  }
}
BENCHMARK(BM_NextFilesWholeWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
