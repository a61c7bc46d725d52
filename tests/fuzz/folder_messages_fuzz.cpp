// The messages a peer sends a folder: a list whose dictionaries go, in
// order, to a folder's request handler ("id", "peers", "state_notify",
// merge messages and anything else), and whose strings are read as the
// peer's have-pieces list over a small tree in both forms. A small
// read-only folder without files takes each dictionary on a new incoming
// request. An integer in the list sends the dictionaries after it to a
// read-write folder with a files controller over a scratch directory, on
// one of eight requests that last (bit 0: the read-write folder, bits 1-3:
// the request, bit 4: that request's stream ends first): an "id" binds a
// request to the known peer, and merge messages then run through the merge
// gate, the merge found for the request and the tree it merges, the entries
// accepted reach the disk, and a merge's end reads the peer's have-pieces.
// Discovery is handed only device ids other than this device's with IPv4
// addresses; a list that cannot be read stores nothing; when every request
// has ended no merge runs, nothing waits in the gate and nothing holds a
// request.
// fuzz-max-len: 65536
// fuzz-runs: 10000
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderDiscovery.h"
#include "sync/PeerHavePieces.h"
#include "sync/SyncFolder.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/sync/merge_support.h"
#include "transfer/diskio.h"

namespace {

using namespace merge_test;

constexpr uint8_t kOwn = 0x50;
constexpr uint8_t kKnown = 0x40;
// The read-write folder's peer: its id is greater than this device's, so
// that it drives the merges and this device only answers.
constexpr uint8_t kDriver = 0x60;

PeerID id_of(uint8_t b) {
  uint8_t bytes[20];
  memset(bytes, b, sizeof bytes);
  return PeerID(bytes);
}

class CheckingDiscovery : public FolderDiscovery {
 public:
  void AddPeer(const PeerID& peer, const SockAddr& address) override {
    CHECK(peer != id_of(kOwn));
    CHECK(address.is_v4());
  }
  void AddEndpoint(const SockAddr&) override {}
};

std::unique_ptr<FolderDiscovery> make_discovery(const FolderDiscoveryRequest&) {
  return std::make_unique<CheckingDiscovery>();
}

struct Fixture {
  Keys keys;
  std::unique_ptr<SyncFileEntryTree> tree;
  std::unique_ptr<SyncFolder> folder;
};

Fixture& fixture() {
  static Fixture f = [] {
    foundation_settings::set_peer_id(id_of(kOwn).data());
    SetFolderDiscoveryMaker(make_discovery);
    Fixture out{folder_keys(), std::make_unique<SyncFileEntryTree>(qstring(kRoot)), nullptr};
    for (const char* p : {"a", "a/b"}) put(*out.tree, *out.keys.rw, {.path = p, .type = SyncFileEntry::kFolder});
    for (const char* p : {"a/b/f1", "a/f2", "top"}) put(*out.tree, *out.keys.rw, {.path = p});
    // A folder that reads peers' public keys: its key cannot sign.
    out.folder = std::make_unique<SyncFolder>(kRoot, out.keys.ro, 1, 7);
    out.folder->Start();
    CoreLock lock;
    out.folder->OnPeerFound(id_of(kKnown), SockAddr::parse("127.0.0.1:9"), 2, true, 0x02030007, Vector<uint8_t>());
    return out;
  }();
  return f;
}

void handle(SyncFolder& folder, BencEntity& message) {
  auto* request = new SyncTcpReq;
  request->SetCallback(folder.GetCallbackTarget());
  {
    CoreLock lock;
    folder.OnRequest(request, message);
    // Whatever the message did, the request goes now: nothing may keep it.
    for (const auto& peer : folder.GetPeers())
      if (peer->GetStateRequest() == request) peer->SetStateRequest(nullptr);
    CHECK(folder.RunningMergeCount() == 0);
  }
  delete request;
}

// A read-write folder with its files controller over a scratch directory,
// with the disk thread, the scanner and the sync thread (which takes the
// disk thread's finished jobs). The first messages its merge gate lets
// through wait here to be run in order.
struct Writable {
  std::unique_ptr<SyncFolder> folder;
  ListenerRegistry<SyncCoreListener> listeners;
  std::deque<SyncThreadMessage*> released;
};

Writable& writable() {
  static Writable* w = [] {
    auto* out = new Writable;
    Fixture& f = fixture();
    std::string dir = fuzz::scratch_directory("folder");
    CHECK(mkdir((dir + "/storage").c_str(), 0700) == 0);
    CHECK(mkdir((dir + "/folder").c_str(), 0755) == 0);
    SetStoragePath((dir + "/storage").c_str());
    g_settings.folder_rescan_interval = 0;
    SyncFolderScanner::CreateInstance(qstring((dir + "/storage").c_str()), false);
    static Thread disk;
    CHECK(DiskIO::Start(&disk));
    SyncThreadCompletions completions = DiskIO::SyncThreadCompletionCalls();
    fuzz::start_threads(&completions);
    out->folder = std::make_unique<SyncFolder>();
    CoreLock lock;
    std::string path = dir + "/folder";
    out->folder->Init(qstring(path.c_str()), qstring(path.c_str()), f.keys.rw, out->listeners, {});
    CHECK(out->folder->GetError() == 0);
    out->folder->Start();
    out->folder->OnPeerFound(id_of(kDriver), SockAddr::parse("127.0.0.1:9"), 2, true, 0x02030007, Vector<uint8_t>());
    out->folder->GetMergeGate().SetPoster([out](SyncThreadMessage* m) { out->released.push_back(m); });
    return out;
  }();
  return *w;
}

// Hands the message to the request's user, as the request would: nothing
// once the user has let it go.
void deliver(SyncTcpReq* request, BencEntity& message) {
  CoreLock lock;
  if (std::shared_ptr<SyncTcpReqCallback> user = request->LockCallback()) user->OnRequest(request, message);
}

// Runs what the merge gate let through.
void run_released(Writable& w) {
  while (!w.released.empty()) {
    std::unique_ptr<SyncThreadMessage> m(w.released.front());
    w.released.pop_front();
    CoreLock lock;
    m->Execute();
  }
}

// The read-write folder's requests: each slot's lasts until the folder lets
// it go, then a new one takes its place.
class Requests {
 public:
  explicit Requests(Writable& w) : w_(w) {}
  ~Requests() {
    // Every stream ends; the folder then keeps nothing of them.
    BencEntity end;
    for (SyncTcpReq*& r : slots_)
      if (r) {
        deliver(r, end);
        r = nullptr;
      }
    run_released(w_);
    {
      CoreLock lock;
      SyncFolder& f = *w_.folder;
      CHECK(f.RunningMergeCount() == 0);
      CHECK(f.GetMergeGate().ActiveCount() == 0 && f.GetMergeGate().QueuedCount() == 0);
      for (const auto& peer : f.GetPeers()) CHECK(peer->GetStateRequest() == nullptr);
    }
    for (SyncTcpReq* r : all_) {
      {
        NetworkLock lock;
        CHECK(r->hold_count() == 0);
      }
      delete r;
    }
    // The disk work of this input ends before the next one starts.
    const std::shared_ptr<SyncFilesController>& c = w_.folder->GetFilesController();
    for (int i = 0; i < 2000; i++) {
      fuzz::barrier();
      CoreLock lock;
      if (!c->GetCurrentJob() && c->QueuedJobs(0) + c->QueuedJobs(1) + c->QueuedJobs(2) == 0) break;
    }
  }

  SyncTcpReq* At(int slot) {
    SyncTcpReq*& r = slots_[slot];
    if (r && !r->LockCallback()) r = nullptr;
    if (!r) {
      r = new SyncTcpReq;
      r->SetCallback(w_.folder->GetCallbackTarget());
      all_.push_back(r);
    }
    return r;
  }
  void End(int slot) {
    BencEntity end;
    if (slots_[slot]) deliver(slots_[slot], end);
    slots_[slot] = nullptr;
    run_released(w_);
  }

 private:
  Writable& w_;
  SyncTcpReq* slots_[8] = {};
  std::vector<SyncTcpReq*> all_;
};

void read_list(const SyncFileEntryTree& tree, const BencEntity& value) {
  size_t length = 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value.get_bytes(&length));
  for (uint32_t version : {0x01040019u, 0x0104001Au}) {
    FilesAvailability table;
    uint8_t hash[20];
    bool ok = ReadPeerHavePieces(const_cast<SyncFileEntryTree&>(tree), version, bytes, length, table, 3, nullptr, hash);
    if (!ok) CHECK(table.RowCount() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  BencEntity input;
  const char* begin = reinterpret_cast<const char*>(data);
  if (!input.parse(begin, begin + size)) return 0;
  BencList single;
  BencList* items = input.list_items();
  if (!items) {
    single.push_back(std::move(input));
    items = &single;
  }
  std::unique_ptr<Requests> requests;
  bool to_writable = false;
  int slot = 0;
  for (BencEntity& item : *items) {
    if (item.is_int()) {
      int64_t n = item.as_int64();
      to_writable = n & 1;
      slot = static_cast<int>((n >> 1) & 7);
      if (to_writable && !requests) requests = std::make_unique<Requests>(writable());
      if (to_writable && (n & 16)) requests->End(slot);
    } else if (item.is_dict()) {
      if (to_writable) {
        deliver(requests->At(slot), item);
        run_released(writable());

      } else {
        handle(*f.folder, item);
      }
    } else if (item.is_string()) {
      read_list(*f.tree, item);
    }
  }
  return 0;
}
