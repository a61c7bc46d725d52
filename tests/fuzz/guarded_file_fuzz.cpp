// State files are read back after crashes, disk faults and hand edits. The
// input is cut into a state file, its ".new" and its ".old"; the guarded
// loader must pick a candidate without reading outside any of them, and the
// guard reader must strip exactly the guard it verified.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FileGuard.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static std::string work_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char tmpl[256];
    snprintf(tmpl, sizeof tmpl, "%s/qvfuzz-guard-XXXXXX", base);
    // The folder is emptied after every input: never fall back to a shared one.
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
  }
  return dir;
}

static void clear_dir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
}

static void put(const std::string& path, const std::string& bytes) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = work_dir();
  const std::string path = dir + "/state.dat";
  std::string in(reinterpret_cast<const char*>(data), size);
  // Parts are separated by "|||"; a missing part means a missing file.
  std::string parts[3];
  int present = 0;
  for (size_t at = 0; present < 3; present++) {
    size_t cut = in.find("|||", at);
    parts[present] = in.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
    if (cut == std::string::npos) {
      present++;
      break;
    }
    at = cut + 3;
  }
  put(path, parts[0]);
  if (present > 1) put(path + ".new", parts[1]);
  if (present > 2) put(path + ".old", parts[2]);

  size_t length = 0;
  int status = -1;
  char* bytes = read_guarded_file(path.c_str(), &length, &status, 0);
  CHECK(bytes != nullptr);
  if (status == GUARD_OK && parts[0].compare(0, kFileGuardPrefixLength, kFileGuardPrefix) == 0 &&
      parts[0].size() >= kFileGuardLength)
    CHECK(length == parts[0].size() - kFileGuardStripped);
  free(bytes);

  BencEntity value;
  int code = BencEntity::load_file(&value, path.c_str());
  CHECK(code >= 0 && code <= 3);
  if (code == 0 || code == 1) CHECK(value.type() != BENC_NONE);

  clear_dir(dir);
  return 0;
}
