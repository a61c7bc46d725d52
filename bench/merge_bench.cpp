// Merging two folder trees of 100,110 entries (10 x 10 folders of 1,000
// files) that differ in one file and in 10% of the files, with the two merge
// controllers back to back (every message bencoded and parsed), against a
// plain sort-and-compare of the two path-and-hash lists as one side would
// send them whole. Counters: messages and bytes that went across.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/sync/merge_support.h"

namespace {

using namespace merge_test;

struct Pair {
  Keys keys;
  std::unique_ptr<SyncFileEntryTree> requester, responder;
};

std::vector<std::string> file_paths() {
  std::vector<std::string> out;
  for (int a = 0; a < 10; a++)
    for (int b = 0; b < 10; b++)
      for (int f = 0; f < 1000; f++)
        out.push_back("dir" + std::to_string(a) + "/sub" + std::to_string(b) + "/file" + std::to_string(f) + ".txt");
  return out;
}

// The responder holds a newer version of every `every`-th file (one file
// when `every` is 0).
std::unique_ptr<Pair> make_pair(int every) {
  uint8_t id[20];
  memset(id, 0xD1, sizeof id);
  foundation_settings::set_peer_id(id);
  auto p = std::make_unique<Pair>();
  p->keys = folder_keys();
  p->requester = std::make_unique<SyncFileEntryTree>(qstring(kRoot));
  p->responder = std::make_unique<SyncFileEntryTree>(qstring(kRoot));
  const FolderKey& key = *p->keys.rw;
  for (int a = 0; a < 10; a++) {
    std::string da = "dir" + std::to_string(a);
    auto folder = make_entry(key, {.path = da, .type = SyncFileEntry::kFolder});
    p->requester->AddOrUpdateEntry(*folder);
    p->responder->AddOrUpdateEntry(*folder);
    for (int b = 0; b < 10; b++) {
      auto e = make_entry(key, {.path = da + "/sub" + std::to_string(b), .type = SyncFileEntry::kFolder});
      p->requester->AddOrUpdateEntry(*e);
      p->responder->AddOrUpdateEntry(*e);
    }
  }
  std::vector<std::string> paths = file_paths();
  for (size_t i = 0; i < paths.size(); i++) {
    auto e = make_entry(key, {.path = paths[i]});
    p->requester->AddOrUpdateEntry(*e);
    bool differs = every ? i % size_t(every) == 0 : i == 54321;
    if (differs) e = make_entry(key, {.path = paths[i], .time = 1700000100, .content = 0x77});
    p->responder->AddOrUpdateEntry(*e);
  }
  p->requester->GetTreeHash();
  p->responder->GetTreeHash();
  return p;
}

const Pair& pair_for(int every) {
  static std::unique_ptr<Pair> one, tenth;
  std::unique_ptr<Pair>& p = every ? tenth : one;
  if (!p) p = make_pair(every);
  return *p;
}

void BM_Merge(benchmark::State& state) {
  const Pair& p = pair_for(static_cast<int>(state.range(0)));
  Outcome last;
  for (auto _ : state) {
    BackToBack b(*p.requester, *p.responder, p.keys.rw, p.keys.rw);
    // Accepted entries are counted, not placed, so every run merges the
    // same two trees.
    last = b.Run(nullptr, nullptr, false);
    benchmark::DoNotOptimize(last.accepted_by_requester);
  }
  state.counters["messages"] = double(last.trace.size());
  state.counters["bytes"] = double(last.bytes);
  state.counters["accepted"] = double(last.accepted_by_requester);
}
BENCHMARK(BM_Merge)->Arg(0)->ArgName("every")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(10)->ArgName("every")->Unit(benchmark::kMillisecond);

// Each side's list of (path, entry hash), as a side would send it whole;
// the other sorts both and walks them side by side.
std::vector<std::pair<std::string, std::string>> hash_list(SyncFileEntryTree& tree) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = tree.Begin(); it != tree.End(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    uint8_t h[20];
    e->GetEntryHash(h);
    out.emplace_back(std::string(e->GetLogicalPath().c_str()), std::string(reinterpret_cast<char*>(h), 20));
  }
  // Creation order, not path order: the sort is part of the work.
  std::reverse(out.begin(), out.end());
  return out;
}

void BM_SortAndCompare(benchmark::State& state) {
  const Pair& p = pair_for(static_cast<int>(state.range(0)));
  auto a = hash_list(*p.requester);
  auto b = hash_list(*p.responder);
  size_t bytes = 0;
  for (const auto& e : b) bytes += e.first.size() + e.second.size();
  size_t differ = 0;
  for (auto _ : state) {
    auto x = a, y = b;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    differ = 0;
    size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
      if (j == y.size() || (i < x.size() && x[i].first < y[j].first)) {
        differ++, i++;
      } else if (i == x.size() || y[j].first < x[i].first) {
        differ++, j++;
      } else {
        differ += x[i].second != y[j].second;
        i++, j++;
      }
    }
    benchmark::DoNotOptimize(differ);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["differ"] = double(differ);
}
BENCHMARK(BM_SortAndCompare)->Arg(0)->ArgName("every")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAndCompare)->Arg(10)->ArgName("every")->Unit(benchmark::kMillisecond);

}  // namespace
