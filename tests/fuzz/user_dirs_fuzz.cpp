// The XDG user folders file ("user-dirs.dirs") is the user's own text, and
// other programs write it: the reader must take any bytes, and every folder
// it gives is an absolute path without a NUL that is not the home folder.
// The input is the file's text.
// fuzz-max-len: 8192
// fuzz-runs: 200000
#include <cstdint>
#include <string>

#include "platform/StandardDirs.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* home : {"/home/ann", "/", ""}) {
    for (const auto& [name, path] : ParseUserDirs(text, home)) {
      CHECK(!name.empty());
      CHECK(!path.empty() && path[0] == '/');
      CHECK(path.find('\0') == std::string::npos);
      CHECK(path != home);
      CHECK(path.size() == 1 || path.back() != '/');
    }
  }
  return 0;
}
