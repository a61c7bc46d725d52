// A relay connection as the relay server drives it, with a few channels this
// device opened: records that connect, accept, close and carry data for
// channels under any far end's id and channel id (this side's, unknown,
// reused, closed), register records, connects beyond the channel limit and
// broken headers, between turns of the loop. Every connect of a fresh id is
// answered once, with accept while fewer than the limit are open and with
// close beyond it; the connection writes only well-formed records, its
// register record first; when the server goes, the connection and every
// channel go.
// fuzz-max-len: 8192
// fuzz-runs: 2000
//
// First byte: this device's channels (1 + value % 3), opened first. Then
// operations, a byte each (its value % 8) with their arguments; a channel is
// named by two bytes, the far end (value % 3: the device this side's
// channels go to, another device, the zero id) and the channel (below 200:
// one of eight small ids, 200-239: a channel this side opened, 240 and up:
// 0, 0xFFFFFFFF and other ids): 0 connect, 1 accept, 2 close, 3 data (a
// piece), 4 a register record, 5 a piece of raw bytes, 6 the loop turns,
// 7 a burst of (next byte + 1) connects of new ids (up to 256, the limit).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/RelayConnection.h"
#include "sync/RelayRecord.h"
#include "sync/SyncDiscovery.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace relay_record;

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

PeerID id_with(uint8_t first, uint8_t last) {
  uint8_t b[20] = {};
  b[0] = first;
  b[19] = last;
  return PeerID(b);
}

const PeerID kFarEnds[3] = {id_with(0x10, 2), id_with(0x10, 3), PeerID()};

bool open_to_far(TcpSocket* socket, const SockAddr& relay) {
  return RelayConnection::OpenChannel(relay, kFarEnds[0], socket);
}

std::string relay_record_of(uint8_t type, const PeerID& peer, uint32_t channel,
                            const std::string& payload = std::string()) {
  uint8_t header[kHeaderSize];
  WriteHeader(header, type, peer.data(), channel, payload.size());
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

using Key = std::pair<std::string, uint32_t>;
Key key_of(const uint8_t* peer, uint32_t channel) {
  return {std::string(reinterpret_cast<const char*>(peer), PeerID::kSize), channel};
}
Key key_of(const PeerID& peer, uint32_t channel) { return key_of(peer.data(), channel); }

// What the relay connection wrote, read record by record.
struct Answers {
  RelayRecordReader reader;
  std::map<Key, int> accepts, closes;
  std::vector<uint32_t> opened;  // channels this side opened, in order
  int registers = 0;
  size_t records = 0;

  void Read(const std::string& bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
      size_t used = 0;
      LengthRecordReader::Result r = reader.Take(p + at, bytes.size() - at, &used);
      // The connection writes only records a reader takes.
      CHECK(r != LengthRecordReader::kBad);
      at += used;
      if (r == LengthRecordReader::kNeedMore) break;
      const uint8_t type = reader.type();
      CHECK(type >= kRegister && type <= kClose);
      if (type != kData) CHECK(reader.payload_size() == 0);
      CHECK(reader.payload_size() <= kMaxPayload);
      // The register record comes first, once.
      if (type == kRegister) {
        CHECK(records == 0);
        registers++;
      }
      if (type == kAccept) accepts[key_of(reader.peer(), reader.channel())]++;
      if (type == kClose) closes[key_of(reader.peer(), reader.channel())]++;
      if (type == kConnect) opened.push_back(reader.channel());
      records++;
    }
  }
};

uint32_t channel_of(uint8_t b, const Answers& answers) {
  if (b < 200) return 1 + b % 8;
  if (b < 240) {
    size_t n = answers.opened.size();
    return n ? answers.opened[n - 1 - (b - 200) % n] : 1;
  }
  static const uint32_t kFar[] = {0, 0xFFFFFFFF, 0x80000000, 13, 14,      0x7FFFFFFF, 255,    256,
                                  9, 10,         11,         12, 0x10000, 0x1000000,  0xFFFF, 42};
  return kFar[b - 240];
}

// The relay server's listening socket on loopback, for the process.
int listener(SockAddr* address) {
  static SockAddr bound;
  static int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 16) == 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    bound = SockAddr::from_ip4(0x7F000001, ntohs(a.sin_port));
    return s;
  }();
  *address = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(kFolder);
  static auto user = std::make_shared<fuzz::Answering>();
  static SyncDiscovery* folder = [] {
    foundation_settings::set_peer_id(id_with(0x10, 1).data());
    fuzz::start_threads();
    TransportCalls calls;
    calls.connect = open_to_far;
    transport_register(kTransportRelay, calls);
    folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
    CoreLock lock;
    return new SyncDiscovery(key, user);
  }();
  (void)folder;
  if (size < 1) return 0;
  fuzz::Input in(data, size);
  SockAddr relay;
  const int listening = listener(&relay);

  const size_t baseline = fuzz::connection_count();
  std::vector<fuzz::Carried*> own;
  auto open_own = [&] {
    NetworkLock lock;
    auto* c = new fuzz::Carried;
    c->add_flags(kSockRelayed);
    c->connect(relay);
    own.push_back(c);
  };
  for (int n = 1 + in.byte() % 3; n > 0; n--) open_own();
  // The server's end of the connection those channels brought up.
  int server = -1;
  for (int i = 0; i < 200 && server < 0; i++) {
    fuzz::settle(1);
    server = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  CHECK(server >= 0);
  // Records go out as they are written, as the test server's do.
  int on = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fuzz::FarEnd far(server);
  RelayConnection* connection;
  {
    NetworkLock lock;
    auto* channel = dynamic_cast<RelayedSocket*>(own[0]->carrier());
    CHECK(channel && channel->relay());
    connection = channel->relay();
  }

  Answers answers;
  std::map<Key, int> connects;  // what the server opened
  bool raw = false;             // raw bytes may have swallowed records
  // Fresh ids of the bursts: each is answered exactly once.
  std::vector<uint32_t> fresh;
  uint32_t next_fresh = 100000;
  auto ended = [&] {
    NetworkLock lock;
    return RelayConnection::LiveCount() == 0;
  };
  auto settle = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      far.Flush();
      fuzz::settle(1);
      answers.Read(far.Take());
      NetworkLock lock;
      // The server's connects stop at the limit; this side's own channels
      // come on top.
      if (RelayConnection::LiveCount() != 0)
        CHECK(connection->open_channel_count() <= RelayConnection::kMaxChannels + own.size());
    }
  };
  auto far_end = [&] { return kFarEnds[in.byte() % 3]; };

  while (!in.done()) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0: {
        const PeerID peer = far_end();
        const uint32_t channel = channel_of(in.byte(), answers);
        connects[key_of(peer, channel)]++;
        far.Send(relay_record_of(kConnect, peer, channel));
        break;
      }
      case 1:
      case 2: {
        const PeerID peer = far_end();
        far.Send(relay_record_of(op % 8 == 1 ? kAccept : kClose, peer, channel_of(in.byte(), answers)));
        break;
      }
      case 3: {
        const PeerID peer = far_end();
        const uint32_t channel = channel_of(in.byte(), answers);
        far.Send(relay_record_of(kData, peer, channel, in.piece()));
        break;
      }
      case 4: far.Send(relay_record_of(kRegister, far_end(), 0)); break;
      case 5:
        raw = true;
        far.Send(in.piece());
        break;
      case 6: settle(1 + in.byte() % 3); break;
      case 7: {
        std::string burst;
        for (int n = in.byte() + 1; n > 0; n--) {
          if (!raw) fresh.push_back(next_fresh);
          connects[key_of(kFarEnds[1], next_fresh)]++;
          burst += relay_record_of(kConnect, kFarEnds[1], next_fresh++);
        }
        far.Send(burst);
        break;
      }
    }
  }
  settle(3);
  CHECK(answers.registers == 1);
  if (!ended()) {
    // Every fresh id was answered once: accepted, or closed at the limit.
    for (uint32_t id : fresh) {
      const Key k = key_of(kFarEnds[1], id);
      CHECK(answers.accepts[k] + answers.closes[k] == 1);
    }
  }
  // A channel is accepted no more often than the server opened it.
  for (const auto& [k, n] : answers.accepts) CHECK(n <= connects[k]);
  far.Close();
  CHECK(fuzz::settle_until_connections(baseline));
  CHECK(ended());
  return 0;
}
