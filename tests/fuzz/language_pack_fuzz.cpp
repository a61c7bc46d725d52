// Language packs ("sync.lng", a ZIP of translations matched line by line to
// the English reference) and the translator's override file are read from
// the storage folder and their texts are used as formats. Whatever they hold,
// loading must stay inside the data, and every text that ends up in the table
// must ask for the same format arguments as its English original.
// fuzz-max-len: 65536
// fuzz-runs: 2000
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/LanguageFiles.h"
#include "foundation/LocalizedFormat.h"
#include "runtime/settings.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static const int kEntries = 307;

static std::string storage() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char tmpl[256];
    snprintf(tmpl, sizeof tmpl, "%s/qvfuzz-lang-XXXXXX", base);
    // The folder is emptied after every input: never fall back to a shared one.
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    SetStoragePath((dir + "/").c_str());
    InitBuiltinStrings();
  }
  return dir;
}

static void put(const std::string& path, const char* bytes, size_t n) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes, 1, n, f);
    fclose(f);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::string> english;
  const std::string dir = storage();
  if (english.empty())
    for (int i = 0; i < kEntries; i++) english.emplace_back(GetLanguageString(i));

  // The pack, then after "|||" the override file.
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find("|||");
  std::string pack = in.substr(0, cut);
  put(dir + "/sync.lng", pack.data(), pack.size());
  static std::string override_path;
  if (override_path.empty()) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    const char* base = strrchr(exe, '/');
    override_path = dir + "/" + (base ? base + 1 : exe) + ".lang.txt";
  }
  if (cut != std::string::npos)
    put(override_path, in.data() + cut + 3, in.size() - cut - 3);
  else
    unlink(override_path.c_str());

  for (const char* code : {"de", "fr"}) {
    LoadLanguage(LanguageCodeToInt(code));
    for (int i = 0; i < kEntries; i++)
      CHECK(format_conversions(english[i].c_str()) == format_conversions(GetLanguageString(i)));
  }
  LoadLanguage(-1);
  return 0;
}
