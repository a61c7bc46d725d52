// The configuration file is written by hand (or by whoever may write it) and
// read at every start: any key, any JSON type, any nesting. Whatever it holds,
// reading must fail with a message or give values the settings can take, and
// applying what was read (first run or not) must leave every narrowed setting
// in its range. The storage folder is a scratch folder of the run.
// fuzz-max-len: 16384
// fuzz-runs: 40000
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/linux/src/SyncConfig.h"
#include "runtime/settings.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static std::string storage() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char tmpl[256];
    snprintf(tmpl, sizeof tmpl, "%s/qvfuzz-conf-XXXXXX", base);
    // Settings may name files in it: never fall back to a shared folder.
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    SetStoragePath((dir + "/").c_str());
  }
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = storage() + "/fuzz.conf";
  // The last byte chooses a first run or a later one; the rest is the file.
  bool first_run = size > 0 && (data[size - 1] & 1);
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size > 0 ? size - 1 : 0, f);
    fclose(f);
  }

  Settings::ResetForTest();
  SyncConfig config;
  if (!config.Load(path.c_str())) {
    CHECK(!config.error().empty());
    return 0;
  }
  CHECK(config.listening_port <= 65535);
  CHECK(config.upload_limit <= INT32_MAX && config.download_limit <= INT32_MAX);
  CHECK(config.proxy_port >= 0 && config.proxy_port <= 65535);
  for (const ConfigSharedFolder& f : config.shared_folders) CHECK(!f.dir.empty() && !f.secret.empty());

  config.Apply(first_run);
  CHECK(g_settings.bind_port >= 0 && g_settings.bind_port <= 65535);
  CHECK(g_settings.max_ul_rate >= 0 && g_settings.max_dl_rate >= 0);
  CHECK(g_proxy_settings.port >= 0 && g_proxy_settings.port <= 65535);
  return 0;
}
