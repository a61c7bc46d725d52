// Bencode throughput on a 10 MB document shaped like a state file: reading
// with owned copies and in place (each round reads and releases a tree, since
// the allocator pays for the release partly at the next read), and writing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/bencoding.h"

namespace {

// A dictionary of folders, each with a list of file records (paths, sizes,
// times, 20-byte hashes, piece lists) until the bencoding reaches ~10 MB.
const std::string& document() {
  static const std::string doc = [] {
    BencodedDict root;
    root.set_string("version", "2.3.7");
    BencEntity* folders = root.set_list("folders");
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    size_t bytes = 0;
    for (int f = 0; bytes < 10u << 20; f++) {
      BencEntity* folder = folders->list_append_dict();
      folder->set_string("path", ("/home/user/Sync/folder" + std::to_string(f)).c_str());
      folder->set_int64("added", 1700000000 + f);
      BencEntity* files = folder->set_list("files");
      for (int i = 0; i < 1000; i++) {
        BencEntity* e = files->list_append_dict();
        std::string name = "dir" + std::to_string(next() % 50) + "/file_" + std::to_string(i) + ".dat";
        e->set_string("p", name.c_str());
        e->set_int64("s", next() % 100000000);
        e->set_int64("mt", 1600000000 + next() % 100000000);
        e->set_int("v", static_cast<int32_t>(next() % 1000));
        char hash[20];
        for (char& c : hash) c = static_cast<char>(next() >> 24);
        e->set_string("h", hash, 20);
        BencEntity* pieces = e->set_list("pc");
        for (int k = 0; k < 3; k++) pieces->list_append_string(hash + k, 8);
      }
      size_t n = 0;
      free(folder->serialize(&n));
      bytes += n;
    }
    size_t n = 0;
    char* p = root.serialize(&n);
    std::string s(p, n);
    free(p);
    return s;
  }();
  return doc;
}

void BM_BencodeParseAllocating(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    BencEntity v;
    benchmark::DoNotOptimize(v.parse(doc.data(), doc.data() + doc.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BencodeParseAllocating)->Unit(benchmark::kMillisecond);

void BM_BencodeParseInplace(benchmark::State& state) {
  const std::string& doc = document();
  BencInplaceBuffer buffer(doc.data(), doc.size());
  for (auto _ : state) {
    BencEntity v;
    benchmark::DoNotOptimize(v.parse_inplace(buffer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BencodeParseInplace)->Unit(benchmark::kMillisecond);

void BM_BencodeWrite(benchmark::State& state) {
  const std::string& doc = document();
  BencEntity v;
  v.parse(doc.data(), doc.data() + doc.size());
  for (auto _ : state) {
    size_t n = 0;
    char* p = v.serialize(&n);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BencodeWrite)->Unit(benchmark::kMillisecond);

}  // namespace
