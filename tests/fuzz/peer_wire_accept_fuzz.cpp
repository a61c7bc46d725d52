// The peer wire as the other device reaches it: channels it opens through a
// tunnel to this device, and what it writes on them. The first bytes decide
// what a channel becomes: a stray web request closes it without a word, a
// request frame moves it with every byte received so far into a request
// channel (the folder's user hears that frame first), and the classic
// handshake is looked up on the sync thread (the running folder of the
// tunnel's key, its transfer of the info hash, the device the tunnel proved)
// and answered. After it come messages, requests of blocks this device
// holds, and blocks of a real download in a scratch folder: into the part
// file beside an older version, a suffix file, or a new copy.
// The device answers only the right handshake, with the transfer's info
// hash and this device's id; everything it writes after it is a
// well-formed message; it asks only for blocks inside the file, announces
// only pieces it held from the start or whose every byte came from the
// other device as it really is, and every block it serves holds the file's
// real bytes, read back from where the download put them. When the other
// device goes, every connection goes and the transfer keeps no peer.
// fuzz-max-len: 4096
// fuzz-runs: 200
//
// First byte: bits 0-1 where the download writes (0: part file, 1 and 3:
// suffix file, 2: new copy), bit 2 the script starts while the transfer
// still checks the older version (connections wait for it). Then
// operations, a byte each (its value % 16) with their arguments; a channel
// is named by a byte (% the channels opened so far, one opened first when
// there is none): 0 open a channel, 1 the handshake on a channel (a flags
// byte: bit 0 another info hash, bit 1 another device id, bit 2 a broken
// protocol name, bit 3 cut in two records), 2 a piece of raw bytes, 3 a
// request frame, 4 a web request, 5 a message from a table (a kind byte,
// an argument byte), 6 the answer to the channel's oldest unanswered
// request (a kind byte: below 192 the real bytes, else a byte changed, a
// reject, or nothing), 7 a block nobody asked for with its real bytes (a
// piece byte, a block byte), 8 a request of a block of this device (a
// piece byte, a block byte), 9 the channel closes, 10 the loop turns (1 +
// next byte % 3 rounds), 11 a block message with raw bytes (piece, begin
// byte, a piece), 12 the transfer's second tick, 13-15 as 10.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "sync/FolderRegistry.h"
#include "sync/PeerID.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"
#include "sync/TunnelRecord.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/BlockCache.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

using namespace tunnel_record;

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
constexpr uint64_t kPieceLength = 65536;
constexpr uint64_t kPieces = 4;
constexpr uint64_t kSize = kPieces * kPieceLength - 3000;  // a short last piece
constexpr uint64_t kBlock = TorrentFile::kBlockUnit;
constexpr size_t kMaxChannels = 6;

enum Storage { kPartFile, kSuffix, kNewCopy };

PeerID id_with(uint8_t first, uint8_t last) {
  uint8_t b[20] = {};
  b[0] = first;
  b[19] = last;
  return PeerID(b);
}

const std::string& content() {
  static const std::string bytes = PatternBytes(kSize, 5);
  return bytes;
}

uint64_t piece_size(uint64_t piece) { return std::min(kPieceLength, kSize - piece * kPieceLength); }
uint64_t blocks_in(uint64_t piece) { return (piece_size(piece) + kBlock - 1) / kBlock; }
uint64_t block_length(uint64_t piece, uint64_t block) { return std::min(kBlock, piece_size(piece) - block * kBlock); }
std::string real_bytes(uint64_t piece, uint64_t begin, uint64_t length) {
  return content().substr(piece * kPieceLength + begin, length);
}

std::string be32(uint64_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
uint32_t load32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
std::string message(uint8_t id, const std::string& payload = std::string()) {
  return be32(payload.size() + 1) + char(id) + payload;
}
std::string block_span(uint8_t id, uint64_t piece, uint64_t begin, uint64_t length) {
  return message(id, be32(piece) + be32(begin) + be32(length));
}

const char kProtocol[] =
    "\x13"
    "Corvenloft protocol";

// The running folder of the tunnel's key: it lends the input's transfer to
// the incoming look-up and knows the device at the tunnel's far end.
class Folder : public SyncFolder {
 public:
  Folder(const char* path, std::shared_ptr<FolderKey> key) : SyncFolder(path, std::move(key), 1, 77) {}
  TorrentFile* OnLoadTorrentRequest(const uint8_t info_hash[20]) override {
    TorrentFile* t = transfer.load();
    return t && memcmp(t->key(), info_hash, 20) == 0 ? t : nullptr;
  }
  std::shared_ptr<SyncPeer> FindPeer(const PeerID& id) const override {
    return id == device->GetId() ? device : nullptr;
  }
  std::atomic<TorrentFile*> transfer{nullptr};
  std::shared_ptr<SyncPeer> device = std::make_shared<SyncPeer>(id_with(0x10, 2), 0);
};

// The user of the request channels: what it heard, and a pong for each.
class User : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* request, BencEntity& message) override {
    if (message.type() == BENC_NONE) {
      request->Cancel();
      return;
    }
    {
      std::lock_guard<std::mutex> g(mutex);
      heard.push_back(fuzz::bytes_of(message));
    }
    BencEntity pong;
    pong.init_dict();
    pong.set_string("m", "pong");
    request->SendMessage(pong);
  }
  bool Heard(const std::string& bytes) {
    std::lock_guard<std::mutex> g(mutex);
    return std::find(heard.begin(), heard.end(), bytes) != heard.end();
  }
  std::mutex mutex;
  std::vector<std::string> heard;
};

class Owner : public TunnelConnectionCallback {
 public:
  void OnTunnelClosed(TunnelConnection*) override { closed++; }
  int closed = 0;
};

struct Process {
  std::shared_ptr<FolderKey> key;
  std::shared_ptr<User> user;
  Folder* folder = nullptr;
  BuiltMetadata metadata;
  std::string scratch;
};

Process& process() {
  static Process* p = [] {
    auto* out = new Process;
    foundation_settings::set_peer_id(id_with(0x10, 1).data());
    g_settings.max_torrent_metadata_size = 16;
    g_settings.max_file_size_for_versioning = 1000;
    static Thread disk;
    CHECK(DiskIO::Start(&disk));
    CreateGlobalBlockCache();
    fuzz::start_threads();
    out->key = CreateUnmanagedFolderKey(kFolder);
    CHECK(out->key);
    out->user = std::make_shared<User>();
    out->scratch = fuzz::scratch_directory("accept");
    out->metadata =
        BuildMetadata(reinterpret_cast<const uint8_t*>(content().data()), kSize, kPieceLength, out->key.get());
    CoreLock lock;
    new SyncDiscovery(out->key, out->user);
    out->folder = new Folder(out->scratch.c_str(), out->key);
    CHECK(FolderRegistry::Instance().Add(out->folder));
    return out;
  }();
  return *p;
}

// Asks until `done` answers true, at most ten seconds: the disk thread's work
// ends the wait as soon as it is done (a sleep between the asks would
// oversleep it many times over).
template <typename Done>
void wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) sched_yield();
}

void put_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  CHECK(f);
  CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  fclose(f);
}

// The other device's picture of one channel it opened.
struct Channel {
  uint32_t id = 0;
  std::string sent;  // data it wrote on the channel
  std::string got;   // data this device wrote on it
  bool accepted = false;
  bool closed_here = false;  // this device closed it
  bool closed_far = false;   // the other device closed it
  bool answer_checked = false;
  size_t read_at = 0;                // messages after the answer read up to here
  std::deque<std::string> requests;  // this device's requests not answered yet
};

struct Script {
  Process& p;
  TorrentFile* t = nullptr;
  fuzz::FarEnd far;
  Owner owner;
  TunnelRecordReader reader;
  std::vector<Channel> channels;
  uint32_t next_id = 1;
  std::vector<uint8_t> held_first;  // pieces held before anything arrived
  std::vector<bool> real;           // bytes of the file sent as they are

  explicit Script(Process& process) : p(process), real(kSize, false) {}

  void Send(Channel& c, const std::string& bytes, size_t cut = 0) {
    if (c.closed_far || bytes.empty()) return;
    c.sent += bytes;
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min(kMaxPayload, bytes.size() - at);
      if (cut > at && cut < at + n) n = cut - at;
      out += fuzz::tunnel_record_of(kData, c.id, bytes.substr(at, n));
      at += n;
    }
    far.Send(out);
  }

  Channel& Open() {
    channels.emplace_back();
    Channel& c = channels.back();
    c.id = next_id++;
    far.Send(fuzz::tunnel_record_of(kOpen, c.id));
    return c;
  }

  Channel& Named(uint8_t b) {
    if (channels.empty()) return Open();
    return channels[b % channels.size()];
  }

  Channel* Find(uint32_t id) {
    for (Channel& c : channels)
      if (c.id == id) return &c;
    return nullptr;
  }

  // What this device wrote, record by record.
  void ReadRecords() {
    std::string bytes = far.Take();
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
      size_t used = 0;
      TunnelRecordReader::Result r = reader.Take(d + at, bytes.size() - at, &used);
      CHECK(r != TunnelRecordReader::kBad);
      at += used;
      if (r == TunnelRecordReader::kNeedMore) break;
      Channel* c = Find(reader.channel());
      // This device opens nothing here, and speaks only on channels it knows.
      CHECK(reader.type() != kOpen);
      if (reader.type() == kKeepAlive) continue;
      CHECK(c);
      switch (reader.type()) {
        case kAccept:
          CHECK(!c->accepted);
          c->accepted = true;
          break;
        case kClose: c->closed_here = true; break;
        case kData:
          CHECK(c->accepted && !c->closed_here);
          c->got.append(reinterpret_cast<const char*>(reader.payload()), reader.payload_size());
          break;
      }
    }
  }

  std::string RightHandshake() const {
    std::string r(kProtocol, 20);
    r += std::string(8, '\0');
    r.append(reinterpret_cast<const char*>(t->key()), 20);
    r.append(reinterpret_cast<const char*>(p.folder->device->GetId().data()), 20);
    return r;
  }

  // A piece this device may say it has.
  bool Justified(uint64_t piece) const {
    if (piece < held_first.size() && held_first[piece]) return true;
    for (uint64_t i = piece * kPieceLength; i < piece * kPieceLength + piece_size(piece); i++)
      if (!real[i]) return false;
    return true;
  }

  void Announced(uint64_t piece) {
    CHECK(piece < kPieces);
    CHECK(Justified(piece));
  }

  // Everything this device wrote on a channel, as far as the other device
  // can tell what the channel became.
  void Check(Channel& c) {
    if (c.sent.size() < 5) {
      CHECK(c.got.empty());
      return;
    }
    const bool classic = c.sent.compare(0, 5, kProtocol, 5) == 0;
    if (!classic) {
      // A web request ends without a word; a request channel answers frames.
      if (c.sent.compare(0, 3, "GET") == 0 || c.sent.compare(0, 4, "POST") == 0) CHECK(c.got.empty());
      return;
    }
    if (c.sent.size() < 68 || c.sent.compare(0, 68, RightHandshake()) != 0) {
      // A handshake for nothing this device serves gets no answer.
      if (c.sent.size() >= 68) CHECK(c.got.empty());
      return;
    }
    if (!c.answer_checked) {
      if (c.got.size() < 68) return;
      std::string answer(kProtocol, 20);
      CHECK(c.got.compare(0, 20, answer) == 0);
      CHECK(memcmp(c.got.data() + 28, t->key(), 20) == 0);
      CHECK(memcmp(c.got.data() + 48, id_with(0x10, 1).data(), 20) == 0);
      c.answer_checked = true;
      c.read_at = 68;
    }
    while (c.got.size() - c.read_at >= 4) {
      const uint64_t length = load32(c.got, c.read_at);
      CHECK(length <= PeerWireConnection::kMaxMessageLength);
      if (c.got.size() - c.read_at - 4 < length) return;
      const std::string m = c.got.substr(c.read_at + 4, length);
      c.read_at += 4 + length;
      if (length == 0) continue;
      const size_t n = length - 1;
      const uint8_t id = static_cast<uint8_t>(m[0]);
      switch (id) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 14:
        case 15:
          CHECK(n == 0);
          if (id == 14)
            for (uint64_t i = 0; i < kPieces; i++) Announced(i);
          break;
        case 4:
          CHECK(n == 4);
          Announced(load32(m, 1));
          break;
        case 5:
          CHECK(n == (kPieces + 7) / 8);
          for (uint64_t i = 0; i < n * 8; i++)
            if (static_cast<uint8_t>(m[1 + i / 8]) & (0x80 >> (i % 8))) Announced(i);
          break;
        case 6:
        case 8:
        case 16: {
          CHECK(n == 12);
          const uint64_t piece = load32(m, 1), begin = load32(m, 5), span = load32(m, 9);
          CHECK(piece < kPieces && span > 0 && begin + span <= piece_size(piece));
          if (id == 6) {
            CHECK(span <= PeerWireConnection::kMaxRequestLength);
            c.requests.push_back(m.substr(1));
          }
          break;
        }
        case 7: {
          // A block this device serves holds the file's real bytes.
          CHECK(n >= 8);
          const uint64_t piece = load32(m, 1), begin = load32(m, 5);
          CHECK(piece < kPieces && begin + (n - 8) <= piece_size(piece));
          CHECK(Justified(piece));
          CHECK(m.compare(9, n - 8, real_bytes(piece, begin, n - 8)) == 0);
          break;
        }
        case 20: CHECK(n >= 1); break;
        case 21: CHECK(n == 4 && load32(m, 1) < kPieces); break;
        default: CHECK(!"a message this device never sends");
      }
    }
  }

  void Settle(int rounds) {
    for (int i = 0; i < rounds; i++) {
      far.Flush();
      fuzz::turn();
      fuzz::turn();
      {
        NetworkLock lock;
        TorrentSession::Instance()->Tick(false, 0);
      }
      fuzz::barrier();
      ReadRecords();
      for (Channel& c : channels) Check(c);
    }
  }

  // A block message of real bytes, marked as sent as they are.
  std::string RealBlock(uint64_t piece, uint64_t begin, uint64_t length) {
    for (uint64_t i = 0; i < length; i++) real[piece * kPieceLength + begin + i] = true;
    return message(7, be32(piece) + be32(begin) + real_bytes(piece, begin, length));
  }

  void Answer(Channel& c, uint8_t kind) {
    if (c.requests.empty()) return;
    const std::string r = c.requests.front();
    c.requests.pop_front();
    const uint64_t piece = load32(r, 0), begin = load32(r, 4), span = load32(r, 8);
    if (kind < 192) {
      Send(c, RealBlock(piece, begin, span));
    } else if (kind < 224) {
      std::string bytes = real_bytes(piece, begin, span);
      bytes[kind % bytes.size()] ^= 0x01;
      Send(c, message(7, be32(piece) + be32(begin) + bytes));
    } else if (kind < 240) {
      Send(c, block_span(16, piece, begin, span));
    }
  }

  void Table(Channel& c, uint8_t kind, uint8_t arg) {
    switch (kind % 12) {
      case 0: Send(c, message(14)); break;
      case 1: Send(c, message(15)); break;
      case 2: Send(c, message(5, std::string(1, char(arg & 0xF0)))); break;
      case 3: Send(c, message(4, be32(arg % (kPieces + 1)))); break;
      case 4: Send(c, message(1)); break;
      case 5: Send(c, message(2)); break;
      case 6: Send(c, message(21, be32(arg % (kPieces + 1)))); break;
      case 7: Send(c, std::string(4, '\0')); break;
      case 8:
        Send(c, message(20, std::string(1, '\0') + "d1:md11:ut_metadatai2ee13:metadata_sizei" +
                                std::to_string(p.metadata.buffer.size()) + "ee"));
        break;
      case 9:
        Send(c, message(20,
                        "\x02"
                        "d8:msg_typei0e5:piecei0ee"));
        break;
      case 10: {
        const uint64_t piece = arg % kPieces;
        Send(c, block_span(8, piece, 0, block_length(piece, 0)));
        break;
      }
      case 11: Send(c, message(0)); break;
    }
  }
};

// The input's transfer: listed, started, and (unless the script starts at
// once) past its check of what is on disk.
TorrentFile* start_transfer(Process& p, const std::string& dir, Storage storage, bool at_once,
                            std::vector<uint8_t>* held_first) {
  CHECK(mkdir(dir.c_str(), 0700) == 0 && mkdir((dir + "/.sync").c_str(), 0700) == 0);
  FakeEntry entry = EntryWithMetadata(dir, "file.bin", kSize, kPieces, p.metadata);
  held_first->assign(kPieces, 0);
  if (storage != kSuffix) {
    // An older version: equal to this one in its first piece for a patch,
    // in nothing for a new copy.
    std::string old = content();
    for (size_t i = storage == kPartFile ? kPieceLength : 0; i < old.size(); i++) old[i] ^= 0x5A;
    put_file(dir + "/file.bin", old);
    if (storage == kPartFile) (*held_first)[0] = 1;
  }
  auto* t = new TorrentFile;
  t->Init(entry.Clone(), std::make_shared<TestController>(p.key));
  {
    NetworkLock lock;
    TorrentSession::Instance()->AddTorrentFile(t);
    CHECK(t->LoadStoredMetadata(p.metadata.buffer.begin(), static_cast<size_t>(p.metadata.buffer.size())));
    t->Start();
  }
  p.folder->transfer = t;
  if (!at_once) {
    wait_for([&] {
      NetworkLock lock;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      return t->state() >= TorrentFile::kDownload || t->error_code() != 0;
    });
  }
  return t;
}

// Takes the transfer off the list and waits until it is gone.
void remove_transfer(Process& p, TorrentFile* t) {
  p.folder->transfer = nullptr;
  auto controller = std::static_pointer_cast<TestController>(t->files_controller());
  {
    NetworkLock lock;
    // A transfer that still checks its file is removed once the check ends.
    CHECK(t->peers().empty());
    t->Remove();
  }
  wait_for([&] {
    controller->Take();
    NetworkLock lock;
    DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
    return !TorrentSession::Instance()->Contains(t);
  });
  {
    NetworkLock lock;
    CHECK(!TorrentSession::Instance()->Contains(t));
  }
  // The deletion runs on the sync thread.
  fuzz::barrier();
  controller->Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Process& p = process();
  if (size < 1) return 0;
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const Storage storage = (mode & 3) == 0 ? kPartFile : (mode & 3) == 2 ? kNewCopy : kSuffix;
  static int inputs = 0;
  const std::string dir = p.scratch + "/" + std::to_string(++inputs);

  const size_t baseline = fuzz::connection_count();
  Script s(p);
  s.t = start_transfer(p, dir, storage, mode & 4, &s.held_first);
  TunnelConnection* tunnel;
  {
    NetworkLock lock;
    auto* connection = new TcpSocket;
    connection->set_detection_mode(DETECT_UNKNOWN);
    connection->attach(s.far.near);
    TcpSocketHold hold(connection);
    const PeerID remote = p.folder->device->GetId();
    tunnel = new TunnelConnection(*connection, &s.owner, p.key, remote, remote);
    hold.release_locked();
  }
  (void)tunnel;

  while (!in.done()) {
    const uint8_t op = in.byte() % 16;
    if (op == 0) {
      if (s.channels.size() < kMaxChannels) s.Open();
      continue;
    }
    if (op >= 10 && op != 11 && op != 12) {
      s.Settle(1 + in.byte() % 3);
      continue;
    }
    if (op == 12) {
      NetworkLock lock;
      s.t->Tick(true);
      continue;
    }
    Channel& c = s.Named(in.byte());
    switch (op) {
      case 1: {
        const uint8_t flags = in.byte();
        std::string h = s.RightHandshake();
        if (flags & 1) h[30] ^= 0x01;
        if (flags & 2) h[60] ^= 0x01;
        if (flags & 4) h[8] = 'X';
        s.Send(c, h, flags & 8 ? 1 + in.byte() % 67 : 0);
        break;
      }
      case 2: s.Send(c, in.piece()); break;
      case 3: {
        const std::string body = "d1:m7:probe" + std::to_string(c.id % 90 + 10) + "e";
        s.Send(c, fuzz::frame(body));
        break;
      }
      case 4: s.Send(c, "GET / HTTP/1.1\r\n\r\n"); break;
      case 5: {
        const uint8_t kind = in.byte();
        s.Table(c, kind, in.byte());
        break;
      }
      case 6: s.Answer(c, in.byte()); break;
      case 7: {
        const uint64_t piece = in.byte() % kPieces;
        const uint64_t block = in.byte() % blocks_in(piece);
        s.Send(c, s.RealBlock(piece, block * kBlock, block_length(piece, block)));
        break;
      }
      case 8: {
        const uint64_t piece = in.byte() % kPieces;
        const uint64_t block = in.byte() % blocks_in(piece);
        s.Send(c, block_span(6, piece, block * kBlock, block_length(piece, block)));
        break;
      }
      case 9:
        if (!c.closed_far) {
          c.closed_far = true;
          s.far.Send(fuzz::tunnel_record_of(kClose, c.id));
        }
        break;
      case 11: {
        const uint64_t piece = in.byte() % (kPieces + 1);
        const uint64_t begin = uint64_t{in.byte()} << 8;
        s.Send(c, message(7, be32(piece) + be32(begin) + in.piece()));
        break;
      }
    }
  }
  s.Settle(3);
  // A request frame that opened a channel reached the folder's user whole.
  for (Channel& c : s.channels) {
    const std::string body = "d1:m7:probe" + std::to_string(c.id % 90 + 10) + "e";
    if (!c.closed_far && c.accepted && c.sent == fuzz::frame(body)) CHECK(p.user->Heard(body));
  }
  s.far.Close();
  // Connections waiting for a transfer that still checks its file go once
  // the check is done (however long a loaded machine takes for it).
  wait_for([&] {
    NetworkLock lock;
    DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
    return s.t->state() >= TorrentFile::kDownload || s.t->error_code() != 0;
  });
  for (int i = 0; i < 2000 && fuzz::connection_count() > baseline; i++) s.Settle(1);
  CHECK(fuzz::settle_until_connections(baseline, 1));
  CHECK(s.owner.closed == 1);
  remove_transfer(p, s.t);
  fuzz::remove_tree(dir);
  return 0;
}
