// Files of random bytes for the benchmarks that move data between daemons,
// written in large blocks from the caller's generator.
#pragma once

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
