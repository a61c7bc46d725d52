// The first bytes of an accepted connection and the handshake messages of
// the encrypted peer handshake come from anyone who can connect. The packet
// functions and the detector must stay inside the input, and a handshake
// handler fed hostile bytes, in any chunking, must either wait, fail with
// error 54, or go on; it never hands bytes up before it is established and
// never writes anything but the magic and well-framed messages.
// fuzz-max-len: 4096
// fuzz-runs: 40000
//
// The first input byte chooses the side and the chunk size: bits 0-1 are the
// mode (0 an accepted connection from its first byte, 1 the same after a
// valid magic and hello for the registered folder, 2 a connecting side that
// has sent its hello and reads the answers, 3 the packet functions alone),
// bits 2-7 the chunk size less one.
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/EncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "crypto/SyncPacket.h"
#include "foundation/bencoding.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/handshake_pair.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

// A fixed folder whose key both sides hold.
const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

std::shared_ptr<FolderKey> folder() {
  static std::shared_ptr<FolderKey> key = [] {
    auto k = CreateUnmanagedFolderKey(kFolder);
    test_keys::Add(k);
    return k;
  }();
  return key;
}

std::string opening_hello() {
  Vector<uint8_t> share = folder()->GetShareId();
  BencodedDict hello;
  hello.set_string("nonce", "0123456789abcdef", 16);
  hello.set_string("share", share.begin(), share.size());
  return std::string(reinterpret_cast<const char*>(GetPacketMagic()), kPacketMagicLength) +
         handshake_test::frame(hello);
}

// Every raw write is the magic or one framed message below the limit.
void check_writes(const handshake_test::FakeSocket& socket) {
  for (const std::string& w : socket.writes) {
    if (w.size() == kPacketMagicLength && CheckPacketMagic(w.data(), w.size()) == 1) continue;
    CHECK(w.size() >= 4);
    uint32_t n = uint32_t(uint8_t(w[0])) << 24 | uint32_t(uint8_t(w[1])) << 16 | uint32_t(uint8_t(w[2])) << 8 |
                 uint32_t(uint8_t(w[3]));
    CHECK(n < kSrpMessageLimit && n + 4 == w.size());
  }
}

void feed(SyncEncryptHandler* h, handshake_test::FakeSocket* socket, const uint8_t* data, size_t size, size_t chunk) {
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    bool was_established = h->IsEstablished();
    size_t len = n;
    const uint8_t* out = h->Decrypt(data + at, &len, socket);
    // Nothing reaches the protocol before the peer has proved the key.
    if (!was_established && !h->IsEstablished()) CHECK(!out && len == 0);
    if (h->failed()) {
      CHECK(socket->error == kHandshakeFailedError);
      CHECK(socket->error_text == "SyncEncryptHandler");
    } else {
      CHECK(socket->error == 0);
    }
  }
  check_writes(*socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const size_t chunk = size_t(data[0] >> 2) + 1;
  data++, size--;

  // The packet functions and the detector on the stream.
  int magic = CheckPacketMagic(data, size);
  CHECK(magic == (size < 6 ? 2 : (memcmp(data, "QSYNC", 5) == 0 ? 1 : 0)));
  BencEntity packet;
  bool parsed = ParsePacket(data, size, &packet);
  CHECK(parsed == packet.is_dict());
  if (IsTrackerMessage(data, size)) CHECK(parsed);
  int outcome = -1;
  auto detected = EncryptHandler::DetectIncoming(data, size, &outcome);
  CHECK(outcome >= DETECT_CLASSIC && outcome <= DETECT_NEED_MORE);
  CHECK((detected != nullptr) == (outcome == DETECT_HANDLER));
  if (mode == 3) return 0;

  folder();
  handshake_test::FakeSocket socket;
  if (mode == 2) {
    SyncEncryptHandler client(std::make_shared<FolderEncryptionKey>(folder(), kConnectionReaders), false);
    client.Encrypt(nullptr, 0, &socket, false);
    CHECK(client.state() == SyncEncryptHandler::STATE_WAITING_SERVER_PUB);
    feed(&client, &socket, data, size, chunk);
    return 0;
  }
  SyncEncryptHandler server(mode == 1);
  if (mode == 1) {
    std::string hello = opening_hello();
    size_t len = hello.size();
    CHECK(!server.Decrypt(reinterpret_cast<const uint8_t*>(hello.data()), &len, &socket));
    CHECK(server.state() == SyncEncryptHandler::STATE_WAITING_CLIENT_PUB);
  }
  feed(&server, &socket, data, size, chunk);
  return 0;
}
