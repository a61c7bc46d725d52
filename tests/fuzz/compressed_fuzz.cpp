// Compressed data from outside: gzip bodies of HTTP answers, raw DEFLATE, ZIP
// archives read in memory (language packs) and ZIP files walked on disk. The
// decoders must stay inside both buffers, never report more output than they
// were given room for, and allocate only what the data really holds.
// fuzz-max-len: 65536
// fuzz-runs: 40000
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/FileData.h"
#include "foundation/Inflate.h"
#include "foundation/ZipArchive.h"
#include "foundation/ZipFileReader.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static std::string scratch_file() {
  static std::string path;
  if (path.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(base) + "/qvfuzz-zip-" + std::to_string(getpid());
  }
  return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Raw DEFLATE into a small output, then counting only.
  {
    uint8_t out[4096];
    size_t out_length = sizeof out, in_length = size;
    int rc = inflate_raw(out, &out_length, data, &in_length);
    CHECK(out_length <= sizeof out && in_length <= size);
    CHECK(rc >= -10 && rc <= 2);
    size_t count = 1 << 20, used = size;
    inflate_raw(nullptr, &count, data, &used);
    CHECK(used <= size);
  }
  // A gzip member.
  {
    size_t n = 0;
    uint8_t* bytes = gunzip_alloc(data, size, &n);
    if (bytes) {
      CHECK(bytes[n] == 0);
      free(bytes);
    }
  }
  // The same bytes as a ZIP archive in memory: every listed entry read.
  {
    ZipArchive zip;
    zip.open(std::make_shared<FileData>(data, size));
    if (zip.last_error() == 0) {
      for (const qstring& name : std::vector<qstring>(zip.entry_names())) {
        Vector<uint8_t> out;
        zip.read_file(name.c_str(), &out);
      }
    }
  }
  // And as a ZIP file on disk, walked by its local headers.
  {
    const std::string path = scratch_file();
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(data, 1, size, f);
      fclose(f);
      ZipFileReader* reader = ZipFileReader::create(path.c_str(), 0);
      if (reader->read_directory()) {
        for (const auto& e : std::vector<ZipFileReader::Entry>(reader->entries())) {
          size_t n = 0;
          uint8_t* bytes = reader->read_entry(e.name.c_str(), &n);
          if (bytes) {
            CHECK(bytes[n] == 0);
            free(bytes);
          }
        }
      }
      ZipFileReader::destroy(reader);
      unlink(path.c_str());
    }
  }
  return 0;
}
