// Cost of a folder's diagnostic report for a folder of 100,000 file entries
// (records made under the core lock, the storage folder searched for the
// folder's journals, all of it written into a new ZIP file), against
// writing the same records, made beforehand, into a ZIP file with minizip
// alone.
#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/FileUtil.h"
#include "foundation/strfmt.h"
#include "reports/ReportAssembler.h"
#include "runtime/settings.h"
#include "tests/reports/report_support.h"

namespace {

constexpr int kEntries = 100000;
constexpr uint64_t kFolderId = 12;

// A storage folder in /tmp and a running folder of kEntries files,
// removed when the benchmark ends.
struct Fixture {
  Fixture() {
    char dir[] = "/tmp/qvreportbench.XXXXXX";
    storage = mkdtemp(dir);
    SetStoragePath((storage + "/").c_str());
    folder = std::make_unique<reporttest::Folder>(storage + "/root", kFolderId, true);
    for (int i = 0; i < kEntries; i++)
      folder->files().AddFile(string_fmt("file%06d.txt", i).c_str(), static_cast<uint64_t>(i) * 37);
  }
  ~Fixture() {
    folder.reset();
    delete_tree(storage.c_str());
  }
  std::string storage;
  std::unique_ptr<reporttest::Folder> folder;
};

void BM_AssembleFolderReport(benchmark::State& state) {
  Fixture f;
  int64_t bytes = 0;
  for (auto _ : state) {
    qstring path = ReportAssembler::Assemble(kFolderId);
    if (path.empty()) {
      state.SkipWithError("no report");
      break;
    }
    bytes = get_path_size(path.c_str());
    unlink(path.c_str());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_AssembleFolderReport)->Unit(benchmark::kMillisecond);

void BM_MinizipSameRecords(benchmark::State& state) {
  Fixture f;
  Vector<uint8_t> records;
  ReportAssembler::CollectRecords(*f.folder->files().GetTree(), &records);
  const std::string path = f.storage + "/plain.zip";
  for (auto _ : state) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info = {};
    zipOpenNewFileInZip64(zip, "files.bin", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0);
    zipWriteInFileInZip(zip, records.begin(), static_cast<unsigned>(records.size()));
    zipCloseFileInZip(zip);
    zipClose(zip, nullptr);
    unlink(path.c_str());
  }
  state.counters["records_bytes"] = static_cast<double>(records.size());
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_MinizipSameRecords)->Unit(benchmark::kMillisecond);

}  // namespace
