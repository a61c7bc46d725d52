// A request channel driven by the other device through a socket pair: one
// accepted as the peer port makes it, or one this device opened to a
// device (its first message sent). The encrypted handshake for the served
// folder with fixed secrets (or none at all), then framed messages, plain,
// compressed or lying about their length, in any number between two turns
// of the loop, the peer's close; and the user answering, accepting a
// tunnel, cancelling or shutting the channel down as each message comes.
// The user hears, in order, the dictionaries of the frames sent (on an
// accepted channel the first routed by the key the handshake proved), never
// anything after it gave the channel up, and the end exactly once when the
// peer closes; the other device reads this device's first message whole;
// the channel goes once both sides are done.
// fuzz-max-len: 8192
// fuzz-runs: 400
//
// First byte: bit 0 the other device runs the handshake (the connecting
// side's on an accepted channel, else the accepting side's), bit 1 it asks
// for plain data, bit 2 the address is on the local network, bit 3 this
// device opened the channel. Then operations,
// a byte each (its value % 8) with their arguments: 0 a frame holding a
// piece, 1 a frame holding the dictionary {"m": piece}, 2 a frame holding
// a piece deflated, 3 a piece without a frame, 4 the user's answer to the
// next message it hears (next byte % 5: nothing, a message, "tunnel_accept",
// cancel, shut down), 5 the loop turns (1 + next byte % 3 rounds), 6 the
// other device closes its sending side, 7 (1 + next byte % 16) copies of
// the dictionary frame {"m": "x"}. The other device closes at the end.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "crypto/SyncEncryptHandler.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "net/NetworkConfig.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/RequestMessage.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTcpReq.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::bytes_of;
using fuzz::frame;

enum Answer { kNothing, kReply, kAcceptTunnel, kCancel, kShutdown };

// The folder's user: what it heard ("end" for the end of the stream) and
// the answers it gives, in order, to the messages it hears.
class User : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* request, BencEntity& message) override {
    std::lock_guard<std::mutex> g(mutex);
    // Nothing reaches a user that gave its channel up.
    CHECK(!gave_up);
    if (message.type() == BENC_NONE) {
      CHECK(!ended);
      ended = true;
      heard.push_back("end");
      request->Cancel();
      return;
    }
    CHECK(!ended && message.is_dict());
    heard.push_back(bytes_of(message));
    Answer a = answers.empty() ? kNothing : answers.front();
    if (!answers.empty()) answers.pop_front();
    BencEntity reply;
    reply.init_dict();
    switch (a) {
      case kNothing: break;
      case kReply:
        reply.set_string("m", "reply");
        request->SendMessage(reply);
        replies++;
        break;
      case kAcceptTunnel:
        reply.set_string("m", "tunnel_accept");
        request->SendMessage(reply);
        stopped = true;
        break;
      case kCancel:
        gave_up = true;
        request->Cancel();
        break;
      case kShutdown:
        gave_up = true;
        request->Shutdown();
        break;
    }
  }

  std::mutex mutex;
  std::deque<Answer> answers;
  std::vector<std::string> heard;
  int replies = 0;
  bool ended = false;
  bool gave_up = false;
  bool stopped = false;  // no framed message is read after its answer
};

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

std::string dict_of(const std::string& m) { return "d1:m" + std::to_string(m.size()) + ":" + m + "e"; }

std::string deflated(const std::string& bytes) {
  uLongf n = compressBound(bytes.size());
  std::string out(n, '\0');
  CHECK(compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) ==
        Z_OK);
  out.resize(n);
  return out;
}

// What a user of a channel that reads the whole stream `s` hears, in order;
// `tunnel` when the first message would open a tunnel (its user is then the
// discovery, not the folder's), `whole` when the reading ends only with the
// stream.
std::vector<std::string> expected(const std::string& s, bool outgoing, bool* tunnel, bool* whole) {
  std::vector<std::string> out;
  *tunnel = false;
  *whole = false;
  size_t at = 0;
  bool first = true;
  const uint64_t limit = uint64_t{network_config().max_packet_size_mb} << 20;
  for (;;) {
    if (s.size() - at < 4) {
      *whole = true;
      return out;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    at += 4;
    if (n == 0) continue;
    if (n > (first && !outgoing ? SyncTcpReq::kUnroutedFrameLimit : limit)) return out;
    if (s.size() - at < n) {
      *whole = true;
      return out;
    }
    ReadRequestPayload read;
    ReadRequestMessage(p + 4, n, limit, &read);
    at += n;
    if (read.error) return out;
    if (read.length == 0) continue;
    first = false;
    BencInplaceBuffer body(read.bytes, read.length);
    BencEntity message;
    if (ParseRequestBody(body, &message) && message.is_dict()) {
      if (out.empty() && !outgoing && IsTunnelConnect(read.bytes, read.length)) *tunnel = true;
      out.push_back(bytes_of(message));
    }
    if (read.tunnel_accept) return out;
  }
}

SockAddr remote_of(bool lan, uint16_t port) {
  return lan ? SockAddr::from_ip4(0xC0A80105, port) : SockAddr::from_ip4(0x08080404, port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    uint8_t own[20] = {0x10, 0x42};
    foundation_settings::set_peer_id(own);
    fuzz::start_threads();
    return true;
  }();
  (void)started;
  static std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(kFolder);
  if (size < 1) return 0;
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const bool handshake = mode & 1;
  const bool outgoing = mode & 8;

  auto user = std::make_shared<User>();
  std::unique_ptr<SyncDiscovery> discovery;
  {
    CoreLock lock;
    discovery = std::make_unique<SyncDiscovery>(key, user);
  }
  // An accepted handshake finds the folder as the start-up wiring lets it.
  folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
  const size_t baseline = fuzz::connection_count();
  fuzz::FarEnd far;
  fuzz::SrpPeer srp(key, mode & 2);
  fuzz::SrpAcceptor acceptor;
  std::string first_sent;  // the first message this device sent, framed
  if (outgoing) {
    // As a direct connection to a device starts: the connecting side of
    // the handshake, and the first message waiting for it to end.
    uint8_t remote[20] = {0x10, 0x43};
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(user, key, PeerID(remote), 0);
    {
      NetworkLock lock;
      r->attach(far.near);
      r->set_options(r->options() | kTcpOutgoing);
      std::unique_ptr<EncryptHandler> h = EncryptHandler::CreateForOutgoing(key, false, kRoleConnecting);
      fuzz::fix_connecting(dynamic_cast<SyncEncryptHandler&>(*h));
      r->set_encryption_handler(std::move(h));
      r->encryption_handler()->Encrypt(nullptr, 0, r, false);
    }
    BencEntity hello;
    hello.init_dict();
    hello.set_string("m", "hello");
    r->SendMessage(hello);
    first_sent = frame(bytes_of(hello));
  } else {
    SyncTcpReq::AcceptIncoming(far.near, remote_of(mode & 4, 3838));
  }
  std::string stream;  // what the other device sent as application bytes
  auto send = [&](const std::string& bytes) {
    if (far.closing()) return;
    stream += bytes;
    if (handshake && outgoing)
      acceptor.Write(far, bytes);
    else if (handshake)
      srp.Write(far, bytes);
    else
      far.Send(bytes);
  };
  auto pump = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      far.Flush();
      fuzz::settle(1);
      if (handshake && outgoing)
        acceptor.Read(far);
      else if (handshake)
        srp.Read(far);
    }
  };
  if (handshake && !outgoing) srp.Start(far);
  pump(2);

  while (!in.done()) {
    switch (in.byte() % 8) {
      case 0: send(frame(in.piece())); break;
      case 1: send(frame(dict_of(in.piece()))); break;
      case 2: send(frame(deflated(in.piece()))); break;
      case 3: send(in.piece()); break;
      case 4: {
        Answer a = static_cast<Answer>(in.byte() % 5);
        std::lock_guard<std::mutex> g(user->mutex);
        user->answers.push_back(a);
        break;
      }
      case 5: pump(1 + in.byte() % 3); break;
      case 6: far.CloseWrite(); break;
      case 7: {
        std::string f = frame(dict_of("x"));
        for (int n = 1 + in.byte() % 16; n > 0; n--) send(f);
        break;
      }
    }
  }
  pump(2);
  far.CloseWrite();
  // A channel that holds its reading back reads on as its messages run.
  for (int i = 0; i < 100; i++) {
    pump(1);
    if (fuzz::connection_count() <= baseline) break;
    std::lock_guard<std::mutex> g(user->mutex);
    if (user->ended || user->gave_up) break;
  }

  {
    std::lock_guard<std::mutex> g(user->mutex);
    bool tunnel = false, whole = false;
    std::vector<std::string> want = expected(stream, outgoing, &tunnel, &whole);
    if (outgoing && (!handshake || acceptor.failed())) {
      // The other device proved no key: its bytes never reach the user,
      // which hears at most the end.
      CHECK(user->heard.empty() || (user->heard.size() == 1 && user->heard[0] == "end"));
    } else if (outgoing) {
      // The first message goes out ahead of anything else, whole unless the
      // other device's bytes ended the channel first.
      const std::string& got = acceptor.received;
      const size_t common = std::min(got.size(), first_sent.size());
      CHECK(got.compare(0, common, first_sent, 0, common) == 0);
      if (acceptor.established() && stream.empty()) CHECK(common == first_sent.size());
      size_t messages = user->heard.size() - (user->ended ? 1 : 0);
      CHECK(messages <= want.size());
      for (size_t i = 0; i < messages; i++) CHECK(user->heard[i] == want[i]);
      if (!user->gave_up && !user->stopped && whole && !want.empty()) CHECK(user->ended && messages == want.size());
    } else if (!handshake || srp.failed()) {
      // No key was shown: nobody hears anything.
      CHECK(user->heard.empty());
    } else if (!tunnel && !(mode & 2)) {
      // (Plain data is never granted here: the address of a socket pair
      // is not on the local network, so a peer that asked for it is read
      // as ciphertext.)
      // The messages heard come in order, none missing before the last.
      size_t messages = user->heard.size() - (user->ended ? 1 : 0);
      CHECK(messages <= want.size());
      for (size_t i = 0; i < messages; i++) CHECK(user->heard[i] == want[i]);
      // A user that kept its channel hears every message and the end.
      if (!user->gave_up && !user->stopped && whole && !want.empty()) CHECK(user->ended && messages == want.size());
    }
  }
  far.Close();
  // Once both sides are done the channel goes.
  CHECK(fuzz::settle_until_connections(baseline));
  CoreLock lock;
  discovery.reset();
  return 0;
}
