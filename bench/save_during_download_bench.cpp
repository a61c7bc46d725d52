// The files controller's unforced save while a folder of 50,000 files is
// being downloaded: 100 folders of 500 wanted files, their rows stored, and
// downloads under way whose held pieces grow every second, as the folder's
// downloads record them on the entries. The clock moves a second at a time
// and the second's save (which writes at most every 5 s) is timed alone.
// Arguments: the files of the folder, the downloads under way, and the
// downloads that finish each second (each a change of its own). Reported:
// microseconds of saving per second of download, the saves that wrote rows,
// and milliseconds per such save.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/files_controller_host.h"
#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "foundation/Clock.h"
#include "foundation/PathVector.h"
#include "foundation/Thread.h"
#include "foundation/codecs.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "transfer/diskio.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr uint64_t kBigPieces = 8192;  // a download under way
constexpr uint64_t kPiecesPerSecond = 8;

std::string folder_key_text() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 13 + 7);
  return std::string("A") + base32_encode(raw, sizeof raw).c_str();
}

void BM_SaveWhileDownloading(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int under_way = static_cast<int>(state.range(1));
  const int finishing = static_cast<int>(state.range(2));
  char tmpl[] = "/tmp/qvbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string base = tmpl, storage = base + "/storage", root = base + "/folder";
  mkdir(storage.c_str(), 0700);
  mkdir(root.c_str(), 0755);
  double saving = 0;
  int64_t saves = 0, seconds = 0;
  {
    // The seconds tick leaves the controller alone: the benchmark saves.
    FilesControllerHost host(storage);
    auto journal = std::make_shared<FolderJournal>();
    journal->Open(1, 1);
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(folder_key_text().c_str());
    std::shared_ptr<SyncFilesController> c = SyncFilesController::Create(0);
    std::vector<SyncFileEntry*> downloads, small;
    {
      CoreLock lock;
      c->Init(root.c_str(), key, true, false, nullptr, journal);
      SyncFileEntryTree* tree = c->GetTree();
      const int per_folder = files / kFolders;
      for (int d = 0; d < kFolders; d++) {
        const std::string folder = "d" + std::to_string(d);
        tree->AddOrUpdateEntry(
            SyncFileEntry(*key, PathVector(qstring(folder.c_str())), root.c_str(), SyncFileEntry::kFolder));
        for (int f = 0; f < per_folder; f++) {
          const bool big = static_cast<int>(downloads.size()) < under_way && f == 0;
          uint8_t hash[20] = {};
          memcpy(hash, &d, sizeof d);
          memcpy(hash + 8, &f, sizeof f);
          const std::string path = folder + "/f" + std::to_string(f);
          SyncFileEntry* e = tree->AddOrUpdateEntry(
              SyncFileEntry(*key, PathVector(qstring(path.c_str())), root.c_str(), hash, big ? kBigPieces : 1,
                            big ? kBigPieces * 262144 : 4096, SyncFileEntry::kFile));
          if (!e) continue;
          (big ? downloads : small).push_back(e);
        }
      }
      // Every row stored: the download starts from a saved folder.
      c->SaveChangedEntries(true);
    }
    std::vector<uint8_t> bits(kBigPieces / 8, 0);
    uint64_t held = 0;
    size_t finished = 0;
    FakeClock clock;
    for (auto _ : state) {
      // The second's progress, as the folder's downloads record it.
      {
        CoreLock lock;
        held = std::min(held + kPiecesPerSecond, kBigPieces - 1);
        for (uint64_t i = 0; i < held; i++) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        for (SyncFileEntry* e : downloads) e->UpdateHavePieces(held, bits.data(), bits.size());
        for (int i = 0; i < finishing && finished < small.size(); i++, finished++) {
          small[finished]->MarkDownloadFinished();
          c->EntryModified();
        }
      }
      clock.advance_seconds(1);
      CoreLock lock;
      const bool pending = !downloads.empty() && downloads.front()->HasFlag(SyncFileEntry::kDirty);
      const auto t0 = SteadyClock::now();
      c->SaveChangedEntries(false);
      const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      state.SetIterationTime(took);
      saving += took;
      seconds++;
      if (pending && !downloads.front()->HasFlag(SyncFileEntry::kDirty)) saves++;
    }
    c->Shutdown();
    c.reset();
  }
  (void)!system(("rm -rf '" + base + "'").c_str());
  state.counters["us_per_second"] = seconds ? saving * 1e6 / static_cast<double>(seconds) : 0;
  state.counters["saves"] = static_cast<double>(saves);
  state.counters["ms_per_save"] = saves ? saving * 1e3 / static_cast<double>(saves) : 0;
}
// Ten minutes of download: 8 large files under way, with no file finishing
// or with 20 small ones a second.
BENCHMARK(BM_SaveWhileDownloading)
    ->Args({50000, 8, 0})
    ->Args({50000, 8, 20})
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
