// Where the benchmarks that run the daemon find it: the qvsync binary of the
// build this benchmark binary belongs to.
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

// "" when the benchmark's own path cannot be read.
inline std::string qvsync_binary_path() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));  // .../bench
  path = path.substr(0, path.rfind('/'));  // the build folder
  return path + "/qvsync";
}
