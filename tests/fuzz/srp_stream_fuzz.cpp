// The stream of a peer connection after the encrypted handshake. Both sides
// run the real handshake with fixed secrets; a script then writes
// application bytes each way, early (before the handshake ends) or late, in
// pieces of any size, copied or handed over, moves the wire in chunks of any
// size, and may put foreign bytes on the wire once the accepting side is
// established. The accepting side hands up exactly as many bytes as came
// after the handshake, and exactly those written when nothing foreign came
// and both sides agree on the data mode; it reads plain data only where it
// allows it and only after a whole classic header.
// fuzz-max-len: 4096
// fuzz-runs: 2000
//
// First byte: bit 0 the connecting side asks for plain data, bit 1 the
// accepting side allows it. Then operations, a byte each (its value % 8)
// and their arguments: 0 the connecting side writes a piece, 1 the same
// handed over, 2 the accepting side writes a piece, 3 the connecting side
// writes (next byte % 96 + 1) KiB (across keystream blocks), 4 and 5 move what
// is on the wire to the accepting side or back in chunks of 1 + 17 * (next
// byte), 6 a foreign piece on the wire to the accepting side, 7 the
// classic header from the connecting side. Whatever is left moves at the end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/EncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::shared_ptr<FolderKey>& key() {
  static std::shared_ptr<FolderKey> k = [] {
    auto made = CreateUnmanagedFolderKey("DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU");
    test_keys::Add(made);
    return made;
  }();
  return k;
}

// One end's socket: the raw bytes its handler writes, those after its
// handshake's own writes kept apart.
struct Wire : EncryptSocket {
  size_t handshake_writes = 0;  // raw writes of the handshake itself
  size_t count = 0;
  std::string unread;  // written, not yet moved to the other end
  std::string after;   // written after the handshake
  void write_raw(const uint8_t* bytes, size_t length) override {
    unread.append(reinterpret_cast<const char*>(bytes), length);
    if (count++ >= handshake_writes) after.append(reinterpret_cast<const char*>(bytes), length);
  }
  void write_raw_buffer(uint8_t* bytes, size_t length) override {
    write_raw(bytes, length);
    delete[] bytes;
  }
  void raise_error(int, const char*) override {}
  void mark_dirty() override {}
};

// One end: its handler, what it wrote (raw) and what it handed up. The
// buffers live on from input to input (cleared), so that a long run does not
// map and unmap memory each time.
struct End {
  std::unique_ptr<SyncEncryptHandler> handler;
  Wire socket;
  std::string written;   // application bytes it was asked to write
  std::string received;  // application bytes it handed up
  size_t moved = 0;      // raw bytes it read from the wire

  void reset(size_t handshake_writes) {
    handler.reset();
    socket.handshake_writes = handshake_writes;
    socket.count = 0;
    socket.unread.clear();
    socket.after.clear();
    written.clear();
    received.clear();
    moved = 0;
  }
  void write(const std::string& bytes, bool hand_over) {
    written += bytes;
    if (hand_over && !bytes.empty()) {
      auto* heap = new uint8_t[bytes.size()];
      memcpy(heap, bytes.data(), bytes.size());
      handler->Encrypt(heap, bytes.size(), &socket, true);
    } else {
      handler->Encrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &socket, false);
    }
  }
};

// Moves what `from` has written and `to` has not read, in chunks: near the
// stream's start and its keystream blocks' edges (where a cut lands inside
// a record or across a block), and in one piece between them, so that a
// long run in 1-byte chunks costs no more than its edges.
void move(End& from, End& to, size_t chunk) {
  constexpr size_t kEdge = 4096;
  static std::string wire;
  wire.clear();
  wire.swap(from.socket.unread);
  for (size_t at = 0, n = 0; at < wire.size(); at += n) {
    const size_t offset = (to.moved + at) % kKeystreamBlock;
    n = std::min(chunk, wire.size() - at);
    if (offset >= kEdge && offset < kKeystreamBlock - kEdge)
      n = std::max(n, std::min(kKeystreamBlock - kEdge - offset, wire.size() - at));
    bool was = to.handler->IsEstablished();
    size_t len = n;
    const uint8_t* out = to.handler->Decrypt(reinterpret_cast<const uint8_t*>(wire.data() + at), &len, &to.socket);
    // Nothing reaches the protocol before the other side proved the key.
    if (!was && !to.handler->IsEstablished()) CHECK(!out && len == 0);
    if (out && len) to.received.append(reinterpret_cast<const char*>(out), len);
    CHECK(!to.handler->failed());
  }
  to.moved += wire.size();
}

const std::string kHeader(reinterpret_cast<const char*>(kClassicHeader), kClassicHeaderLength);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const bool client_plain = mode & 1, allow_plain = mode & 2;

  static End client, server;
  client.reset(3);  // the magic, the hello, the proof
  server.reset(2);  // the public value, the proof
  client.handler = std::make_unique<SyncEncryptHandler>(
      std::make_shared<FolderEncryptionKey>(key(), kConnectionReaders), client_plain);
  fuzz::fix_connecting(*client.handler);
  server.handler = std::make_unique<SyncEncryptHandler>(allow_plain);
  fuzz::fix_accepting(*server.handler);
  client.handler->Encrypt(nullptr, 0, &client.socket, false);

  bool foreign = false;
  // The accepting side wrote while its data mode was still open.
  bool server_wrote_undecided = false;
  while (!in.done()) {
    switch (in.byte() % 8) {
      case 0: client.write(in.piece(), false); break;
      case 1: client.write(in.piece(), true); break;
      case 2: {
        std::string bytes = in.piece();
        if (server.handler->data_mode() == SyncEncryptHandler::kDataUndecided && !bytes.empty())
          server_wrote_undecided = true;
        server.write(bytes, false);
        break;
      }
      case 3: {
        // Long runs only so far as they cross a few keystream blocks.
        size_t n = (in.byte() % 96 + 1u) * 1024;
        if (client.written.size() < 2 * kKeystreamBlock) client.write(std::string(n, 'k'), false);
        break;
      }
      case 4: move(client, server, 1 + 17 * size_t{in.byte()}); break;
      case 5: move(server, client, 1 + 17 * size_t{in.byte()}); break;
      case 6: {
        std::string bytes = in.piece();
        // Before the handshake ends foreign bytes only end it (the
        // handshake's own target covers that).
        if (!server.handler->IsEstablished() || !client.socket.unread.empty()) break;
        foreign = true;
        client.socket.unread += bytes;
        client.socket.after += bytes;
        break;
      }
      case 7: client.write(kHeader, false); break;
    }
  }
  for (int i = 0; i < 3; i++) {
    move(client, server, 4096);
    move(server, client, 4096);
  }
  CHECK(client.handler->IsEstablished() && server.handler->IsEstablished());

  // The accepting side's data mode follows from the first bytes after the
  // handshake.
  const std::string& wire = client.socket.after;
  const bool whole_header = wire.size() > kClassicHeaderLength && wire.compare(0, kClassicHeaderLength, kHeader) == 0;
  const bool header_start = wire.size() <= kClassicHeaderLength && kHeader.compare(0, wire.size(), wire) == 0;
  const int server_mode = server.handler->data_mode();
  if (wire.empty() || (allow_plain && header_start)) {
    CHECK(server_mode == SyncEncryptHandler::kDataUndecided && server.received.empty());
  } else {
    CHECK(server_mode ==
          (allow_plain && whole_header ? SyncEncryptHandler::kDataPlain : SyncEncryptHandler::kDataEncrypted));
    CHECK(server.received.size() == wire.size());
  }
  const bool agree = client_plain == (server_mode == SyncEncryptHandler::kDataPlain);
  if (agree && !foreign && server_mode != SyncEncryptHandler::kDataUndecided) CHECK(server.received == client.written);
  // The other way: what the accepting side wrote arrives whole.
  CHECK(client.received.size() == server.socket.after.size());
  if (agree && !(server_wrote_undecided && server_mode == SyncEncryptHandler::kDataPlain))
    CHECK(client.received == server.written);
  return 0;
}
