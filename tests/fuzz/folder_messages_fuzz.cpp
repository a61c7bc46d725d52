// The messages a peer sends a folder outside the merge: a list whose
// dictionaries go, in order, to a small folder's request handler ("id",
// "peers", "state_notify" and anything else), each on a new incoming
// request, and whose strings are read as the peer's have-pieces list over a
// small tree in both forms. Discovery is handed only device ids other than
// this device's with IPv4 addresses; a list that cannot be read stores
// nothing.
// fuzz-max-len: 65536
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/FolderKey.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "sync/FolderDiscovery.h"
#include "sync/PeerHavePieces.h"
#include "sync/SyncFolder.h"
#include "tests/sync/merge_support.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

using namespace merge_test;

constexpr uint8_t kOwn = 0x50;
constexpr uint8_t kKnown = 0x40;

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
    out.folder->OnPeerFound(id_of(kKnown), SockAddr::parse("127.0.0.1:9"), 2, true, 0x02030007,
                            Vector<uint8_t>());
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

void read_list(const SyncFileEntryTree& tree, const BencEntity& value) {
  size_t length = 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value.get_bytes(&length));
  for (uint32_t version : {0x01040019u, 0x0104001Au}) {
    FilesAvailability table;
    uint8_t hash[20];
    bool ok = ReadPeerHavePieces(const_cast<SyncFileEntryTree&>(tree), version, bytes, length, table, 3,
                                 nullptr, hash);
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
  for (BencEntity& item : *items) {
    if (item.is_dict())
      handle(*f.folder, item);
    else if (item.is_string())
      read_list(*f.tree, item);
  }
  return 0;
}
