// Files of random bytes for the benchmarks that move data between daemons,
// written in large blocks from the caller's generator.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

inline bool write_random(const std::string& path, uint64_t size, std::mt19937_64& rng) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (fwrite(block.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    done += n;
  }
  return fclose(f) == 0;
}

// `files` small files of 1-6 KiB below `root`, 50 folders of 20 folders
// (the many-small-files workload of the benchmarks against other tools).
inline bool write_many_small(const std::string& root, int files, std::mt19937_64& rng) {
  for (int i = 0; i < files; i++) {
    const std::string d1 = root + "/d" + std::to_string(i % 50);
    const std::string d2 = d1 + "/e" + std::to_string((i / 50) % 20);
    mkdir(d1.c_str(), 0755);
    mkdir(d2.c_str(), 0755);
    const uint64_t size = 1024 + rng() % (5 * 1024 + 1);
    if (!write_random(d2 + "/f" + std::to_string(i), size, rng)) return false;
  }
  return true;
}
