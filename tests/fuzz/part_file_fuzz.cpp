// A part file left by a crash, a full disk or another program can hold any
// bytes. Opening it must repair its table so that the next open finds it
// consistent, and every read, hash and copy afterwards must stay inside the
// file's range and agree with each other.
// The first three input bytes choose the download's length (up to 40
// blocks); the rest are the part file's bytes.
// fuzz-max-len: 70000
// fuzz-runs: 2000
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/MultiHash.h"
#include "transfer/PartFile.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static const std::string& work_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char tmpl[256];
    snprintf(tmpl, sizeof tmpl, "%s/qvfuzz-part-XXXXXX", base);
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    if (mkdir((dir + "/.sync").c_str(), 0700) != 0) abort();
  }
  return dir;
}

static void put(const std::string& path, const uint8_t* bytes, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(bytes, 1, size, f);
  fclose(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t block = PartFile::kBlockSize;
  const uint64_t length = (data[0] | data[1] << 8 | uint64_t{data[2]} << 16) % (40 * block + 1);
  const std::string& dir = work_dir();
  const std::string path = dir + "/.sync/F00D.SyncPart";
  const std::string target = dir + "/target";
  put(path, data + 3, size - 3);

  PartFile part;
  part.Reset(dir.c_str(), path.c_str(), length);
  int code = part.Open();
  CHECK(code == 0 || code == PartFile::kTableRepaired);
  if (code == PartFile::kTableRepaired) {
    CHECK(!part.IsOpen());
    CHECK(part.Open() == 0);
  }

  // Every read stays inside the range; zero fill never reports a gap.
  std::vector<uint8_t> filled(length), plain(length);
  CHECK(part.Read(filled.data(), length, 0, true) == 0);
  int gap = part.Read(plain.data(), length, 0, false);
  CHECK(gap == 0 || gap == PartFile::kBlockMissing);
  if (gap == 0) CHECK(plain == filled);
  MultiHash hash(true, block, (length + block - 1) / block);
  int hashed = part.Hash(&hash, length, 0);
  CHECK(hashed == gap);

  // The copy writes exactly the present blocks, as the zero-filled read has them.
  int has = part.CopyTo(-1, length, 0);
  CHECK(has == 0 || has == PartFile::kHasBlock);
  put(target, nullptr, 0);
  int fd = open(target.c_str(), O_RDWR);
  CHECK(fd >= 0);
  CHECK(part.CopyTo(fd, length, 0) == 0);
  std::vector<uint8_t> copied(length, 0);
  ssize_t got = pread(fd, copied.data(), length, 0);
  close(fd);
  CHECK(got >= 0);
  if (has == 0) CHECK(got == 0);
  for (uint64_t i = 0; i < static_cast<uint64_t>(got); i++) CHECK(copied[i] == filled[i]);

  // A block written now reads back, and the table still opens clean.
  if (length > 0) {
    const uint8_t mark[5] = {'m', 'a', 'r', 'k', '!'};
    uint64_t at = (data[0] * block + data[1]) % length;
    uint64_t n = length - at < sizeof mark ? length - at : sizeof mark;
    CHECK(part.Write(mark, n, at) == 0);
    uint8_t back[5] = {};
    CHECK(part.Read(back, n, at, false) == 0);
    CHECK(memcmp(back, mark, n) == 0);
    part.Close();
    CHECK(part.Open() == 0);
  }
  part.Close();
  unlink(path.c_str());
  unlink(target.c_str());
  return 0;
}
