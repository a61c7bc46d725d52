// Everything a peer wire connection reads comes from the other device: the
// answer to its handshake, message lengths, bitfields, haves, requests,
// rejects, extension dictionaries and metadata messages. Fed any stream in
// pieces of any size, on a connection attached to a small transfer, the
// connection must keep its picture of the remote inside the bounds the
// transfer sets and end, if at all, through its one way out.
// First byte: bit 0 gives the transfer its metadata (else it waits for it),
// bit 1 puts the right 68-byte answer in front of the stream (so the fuzzer
// starts among the messages). Then pieces, each a length byte (1 + n % 64)
// and its bytes.
// fuzz-max-len: 20000
// fuzz-runs: 10000
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "foundation/Thread.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/PeerWireBitfield.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/diskio.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

constexpr uint64_t kPieces = 5;
constexpr uint64_t kPieceLength = 16384;

const std::shared_ptr<FolderKey>& Key() {
  static std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey("DAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  return key;
}

const BuiltMetadata& Metadata() {
  static BuiltMetadata built = [] {
    std::vector<uint8_t> hashes(kPieces * 20);
    for (size_t i = 0; i < hashes.size(); i++) hashes[i] = static_cast<uint8_t>(i * 37);
    // A little short of whole pieces: the last piece is shorter.
    return BuildMetadataFromHashes(hashes, kPieces * kPieceLength - 1000, kPieceLength, Key().get());
  }();
  return built;
}

void check_bounds(const PeerWireConnection& c, const TorrentFile& t) {
  CHECK(static_cast<uint64_t>(c.piece_bits.size()) == bitfield_bytes(c.have_bits_count()));
  CHECK(c.have_count <= c.have_bits_count());
  if (t.HasFlag(TorrentFile::kHasMetadata) && c.torrent()) CHECK(c.have_bits_count() == t.piece_count());
  CHECK(c.max_requests() >= 1 && c.max_requests() <= PeerWireConnection::kMaxRequests);
  CHECK(c.blocks_per_request() >= 0 && c.blocks_per_request() <= 8);
  CHECK(c.queued_uploads() <= PeerWireConnection::kMaxQueuedUploads);
  CHECK(c.metadata_requests().size() <= 2);
  const uint64_t size = t.metadata_size();
  const uint64_t metadata_pieces = size ? (size + 16383) / 16384 : 1;
  for (uint64_t piece : c.metadata_requests()) CHECK(piece < metadata_pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  network_lock_init();
  g_settings.max_torrent_metadata_size = 16;
  const bool with_metadata = data[0] & 1;
  const bool answered = data[0] & 2;
  const BuiltMetadata& built = Metadata();

  FakeEntry entry;
  entry.root = "/nonexistent-qvfuzz";
  entry.rel = "file.bin";
  entry.size = kPieces * kPieceLength - 1000;
  entry.pieces = kPieces;
  memcpy(entry.file_hash, built.file_hash, 20);
  memset(entry.info_hash, 0x5C, 20);

  // A bad-piece message makes the transfer re-read the piece: its job
  // needs the disk thread, and the transfer may go only once it is done.
  static Thread* disk = [] {
    auto* thread = new Thread;
    DiskIO::Start(thread);
    return thread;
  }();
  (void)disk;
  TorrentFile* t = nullptr;
  {
    NetworkLock lock;
    t = new TorrentFile;
    t->Init(entry.Clone(), std::make_shared<TestController>(Key()));
    if (with_metadata)
      CHECK(t->LoadStoredMetadata(built.buffer.begin(), static_cast<size_t>(built.buffer.size())));
    else
      CHECK(t->InitWithoutMetadata());

    auto* c = new PeerWireConnection(kTransportTunnel);
    TcpSocketHold hold(c);
    c->set_detection_mode(DETECT_UNKNOWN);
    c->AttachToTorrent(t);
    c->set_protocol_step(PeerWireConnection::kStepAwaitAnswer);

    std::string stream;
    if (answered) {
      stream.assign(
          "\x13"
          "Corvenloft protocol",
          20);
      stream += std::string(8, '\0');
      stream.append(reinterpret_cast<const char*>(t->key()), 20);
      stream += std::string(20, '\x42');
    }
    size_t i = 1;
    std::vector<std::string> pieces;
    if (!stream.empty()) pieces.push_back(stream);
    while (i < size) {
      size_t n = 1 + data[i++] % 64;
      if (n > size - i) n = size - i;
      pieces.emplace_back(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
    for (const std::string& p : pieces) {
      if (c->closing()) break;
      c->push_received(reinterpret_cast<const uint8_t*>(p.data()), p.size(), true);
      for (int turns = 0; turns < 10000 && !c->closing() && c->on_data(); turns++) {
      }
      if (!c->closing()) check_bounds(*c, *t);
    }
    if (!c->closing()) c->disconnect("fuzz ends", false);
    // The one way out leaves nothing behind in the transfer.
    CHECK(c->torrent() == nullptr && !c->handshake_completed);
    CHECK(c->outstanding_requests.empty() && c->queued_uploads() == 0 && c->metadata_requests().empty());
    CHECK(t->peers().empty());
    hold.release_locked();
    delete c;
  }
  for (int i = 0; i < 20000; i++) {
    NetworkLock lock;
    DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
    if (t->storage().pending_jobs() == 0) break;
    usleep(100);
  }
  NetworkLock lock;
  delete t;
  return 0;
}
