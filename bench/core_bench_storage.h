// A scratch storage folder for benchmarks that run a core in the process: a
// temporary base holding "storage" (the settings at their defaults, loaded,
// without periodic rescans) and "folders"; removed at the end.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/Random.h"
#include "foundation/paths.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

class CoreBenchStorage {
 public:
  CoreBenchStorage() {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    base_ = tmpl;
    mkdir(storage().c_str(), 0700);
    mkdir(folders().c_str(), 0755);
    DebugOptions::create();
    random_init();
    seconds_clock_refresh();
    SetStoragePath(storage().c_str());
    // The settings at their defaults, as at a first start.
    Settings::Load();
    Settings::MarkLoaded();
    g_settings.folder_rescan_interval = 0;
  }
  ~CoreBenchStorage() {
    if (!base_.empty() && system(("rm -rf '" + base_ + "'").c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", base_.c_str());
  }
  CoreBenchStorage(const CoreBenchStorage&) = delete;
  CoreBenchStorage& operator=(const CoreBenchStorage&) = delete;

  bool ok() const { return !base_.empty(); }
  std::string storage() const { return base_ + "/storage"; }
  std::string folders() const { return base_ + "/folders"; }

 private:
  std::string base_;
};
