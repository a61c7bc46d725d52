// A fresh temporary directory for one test, removed with everything in it when
// the test ends unless it was kept for a look (keep_temp_dir).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The directories that outlive their TempDir, kept for a look at the traces
// of a fault (keep_temp_dir).
struct KeptTempDirs {
  std::mutex mutex;
  std::set<std::string> paths;
};
inline KeptTempDirs& kept_temp_dirs() {
  // Never destroyed: a static TempDir may end after it.
  static KeptTempDirs* kept = new KeptTempDirs;
  return *kept;
}
inline void keep_temp_dir(const std::string& path) {
  std::lock_guard<std::mutex> lock(kept_temp_dirs().mutex);
  kept_temp_dirs().paths.insert(path);
}

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    {
      std::lock_guard<std::mutex> lock(kept_temp_dirs().mutex);
      if (kept_temp_dirs().paths.erase(path_)) return;
    }
    if (!path_.empty())
      nftw(
          path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of a name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string file(const std::string& name) const { return *this / name; }

  // The names of the entries directly inside, in directory order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
      }
      closedir(d);
    }
    return out;
  }

 private:
  std::string path_;
};
