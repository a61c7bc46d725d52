// Reloading the master folder's folders and devices areas (1,000 folder
// records, 10 devices with a folder mode for every folder) against the
// bencode reader alone reading and parsing the same files. The ratio is the
// areas' own cost: listing, record checks, merging and the key of each
// folder record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FileGuard.h"
#include "foundation/bencoding.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"

namespace {

// With 10 devices each holding a mode record for every folder, the area holds 1,000 folder
// records, 10 device records and 10 × 1,000 mode records: 11,010 files in all, and the bencode
// benchmark reads every one of them.
constexpr int kFolders = 1000;
constexpr int kDevices = 10;

// Each query gets a fixed answer. Calls that would create a folder or master folder fail with
// error 1 and null, and removals return false, so reloads leave the folder set as it is.
class BenchHost : public MasterFolderHost {
 public:
  BenchHost() { id.data()[0] = 0xEE; }  // none of the written devices
  bool IsManagerReady() const override { return true; }
  PeerID GetMyPeerId() const override { return id; }
  qstring GetDeviceName() const override { return "bench"; }
  void SetDeviceName(const char*) override {}
  std::shared_ptr<UserIdentity> GetIdentity() const override { return identity; }
  int32_t SetIdentity(std::shared_ptr<UserIdentity>) override { return 0; }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders; }
  ListenerRegistry<SyncCoreListener>& GlobalListeners() override { return listeners; }
  int64_t GetUsedBySync() override { return 0; }
  qstring GetFoldersStoragePath() const override { return "/"; }
  int32_t GetDefaultSyncLevel() const override { return 2; }
  void SendStatEvent(const char*, const char*) override {}
  // No sync thread runs here, so each message posted during a reload is deleted without being
  // handled.
  void PostToSyncThread(SyncThreadMessage* message) override { delete message; }
  // The measured reloads make and remove no folders.
  SyncFolder* CreateFolder(const char*, const std::shared_ptr<FolderKey>&, uint32_t, uint64_t,
                           int32_t* error) override {
    *error = 1;
    return nullptr;
  }
  bool RemoveFolderById(uint64_t, bool) override { return false; }
  SyncMasterFolder* AddMasterFolder(const char*, int32_t* error) override {
    *error = 1;
    return nullptr;
  }
  bool RemoveMasterFolder(SyncMasterFolder*) override { return false; }

  PeerID id;
  std::shared_ptr<UserIdentity> identity = std::make_shared<UserIdentity>("bench");
  // Holds the master folder itself once Area has pushed it, so GetFolders lists it during reloads.
  std::vector<SyncFolder*> folders;
  ListenerRegistry<SyncCoreListener> listeners;
};

// Writes the record tree into a fresh temporary folder and opens a SyncMasterFolder over it. Both
// benchmarks share one instance through Shared().
struct Area {
  std::string root;
  std::vector<std::string> files;
  BenchHost host;
  std::unique_ptr<SyncMasterFolder> master;

  Area() {
    char tmpl[] = "/tmp/qvbench-md.XXXXXX";
    root = mkdtemp(tmpl);
    auto write = [&](const std::string& rel, const MdSerializable& record) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
      WriteRecordFile(root.c_str(), rel.c_str(), record);
      files.push_back(root + "/" + rel);
    };
    // Folder ids run from 1 to kFolders, and each device's mode records reuse the same ids, so
    // every device has a mode for every folder.
    for (int i = 1; i <= kFolders; i++) {
      MdFolderInfo f;
      f.id = i;
      f.name = ("folder-" + std::to_string(i)).c_str();
      f.create_time = 1700000000 + i;
      f.key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
      write("folders/" + std::to_string(i) + "/info.dat", f);
    }
    for (int d = 0; d < kDevices; d++) {
      MdDeviceInfo device;
      // Only the first byte is set, to 1..10, so no device matches the host's 0xEE. The device's
      // folder name is the base32 form of this id.
      device.peer_id.data()[0] = static_cast<uint8_t>(d + 1);
      device.name = ("device-" + std::to_string(d)).c_str();
      device.cur_version = kMdOwnVersion;
      device.min_version = kMdMinVersion;
      std::string dir = std::string("devices/") + device.peer_id.ToBase32().c_str();
      write(dir + "/info.dat", device);
      for (int i = 1; i <= kFolders; i++) {
        MdFolderMode mode;
        mode.id = i;
        mode.mode = 1;
        mode.added = true;
        write(dir + "/folders/" + std::to_string(i), mode);
      }
    }
    // The master folder is built, reloaded and destroyed only while a CoreLock is held.
    CoreLock lock;
    master = std::make_unique<SyncMasterFolder>(&host, root.c_str(),
                                                CreateUnmanagedFolderKey(SyncSecret::GenerateMaster().c_str()));
    // Pushed before Init so that the host already lists the master folder during the first reload.
    host.folders.push_back(master.get());
    master->Init();  // the first reload takes every record in
  }
  ~Area() {
    {
      CoreLock lock;
      // The master folder is destroyed inside the lock and before its files are removed.
      master.reset();
    }
    std::filesystem::remove_all(root);
  }
};

// A function-local static, built on the first call outside either timed loop. The building cost is
// not measured, and the area is destroyed at exit.
Area& Shared() {
  static Area area;
  return area;
}

void BM_ReloadFoldersAndDevices(benchmark::State& state) {
  Area& area = Shared();
  CoreLock lock;
  for (auto _ : state) area.master->ReloadAll();
  // These counters are read after the last reload, so they show what it kept, such as 1,000
  // folders.
  state.counters["folders"] = static_cast<double>(area.master->GetFolders().size());
  state.counters["devices"] = static_cast<double>(area.master->GetDevices().size());
}
BENCHMARK(BM_ReloadFoldersAndDevices)->Unit(benchmark::kMillisecond);

void BM_BencodeReaderAlone(benchmark::State& state) {
  Area& area = Shared();
  for (auto _ : state) {
    for (const std::string& path : area.files) {
      size_t length = 0;
      // Each file is loaded with the record size cap and freed after parsing. DoNotOptimize keeps
      // the parse from being dropped. No CoreLock is needed because the master folder is not
      // touched.
      char* bytes = load_file(path.c_str(), &length, kMaxRecordFileSize);
      BencEntity value;
      benchmark::DoNotOptimize(value.parse(bytes, bytes + length));
      free(bytes);
    }
  }
  state.counters["files"] = static_cast<double>(area.files.size());
}
BENCHMARK(BM_BencodeReaderAlone)->Unit(benchmark::kMillisecond);

}  // namespace
