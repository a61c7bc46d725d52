// Two encrypt handlers joined without sockets: what one side writes raw is
// handed to the other in chunks of chosen sizes, the accepting side first
// through the detector as the socket would. Writes can be replaced on the way
// to forge handshake messages.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "foundation/bencoding.h"

namespace handshake_test {

// Records what a handler writes and reports.
class FakeSocket : public EncryptSocket {
 public:
  std::vector<std::string> writes;  // each raw write, in order
  std::string unread;               // written bytes the other side has not had yet
  int error = 0;
  std::string error_text;
  int dirty = 0;
  // Called for write number `index`; may change the bytes.
  std::function<void(size_t index, std::string& bytes)> tamper;

  void write_raw(const uint8_t* bytes, size_t length) override {
    std::string b(reinterpret_cast<const char*>(bytes), length);
    if (tamper) tamper(writes.size(), b);
    writes.push_back(b);
    unread += b;
  }
  void write_raw_buffer(uint8_t* bytes, size_t length) override {
    write_raw(bytes, length);
    delete[] bytes;
  }
  void raise_error(int code, const char* text) override {
    error = code;
    error_text = text ? text : "";
  }
  void mark_dirty() override { dirty++; }
};

// One side of the link: its handler (made by the detector on the accepting
// side), its socket and the plaintext it has received.
struct Side {
  std::unique_ptr<EncryptHandler> handler;
  FakeSocket socket;
  std::string received;
  std::string detection;  // accepting side: bytes seen before a handler exists
  int outcome = DETECT_NEED_MORE;
  bool allow_plain = false;

  SyncEncryptHandler* srp() { return dynamic_cast<SyncEncryptHandler*>(handler.get()); }
};

// Chunk sizes: 0 picks random sizes from 1 to `max_chunk`. With `into`,
// every other chunk is first offered to DecryptInto, as a socket offers its
// long reads, and goes through Decrypt when the handler declines.
struct Link {
  Side client;
  Side server;
  size_t fixed_chunk = 0;
  size_t max_chunk = 3000;
  bool into = false;
  size_t chunks_fed = 0;
  std::mt19937 rng{12345};

  size_t next_chunk(size_t left) {
    size_t n = fixed_chunk ? fixed_chunk : std::uniform_int_distribution<size_t>(1, max_chunk)(rng);
    return n < left ? n : left;
  }

  // Feeds `bytes` to the side as the socket's receive path would.
  void feed(Side& to, const std::string& bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    std::string buffered;
    if (!to.handler) {
      to.detection += bytes;
      to.handler = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(to.detection.data()),
                                                  to.detection.size(), &to.outcome, to.allow_plain);
      if (!to.handler) return;
      buffered.swap(to.detection);
      p = reinterpret_cast<const uint8_t*>(buffered.data());
      n = buffered.size();
    }
    if (to.handler->GetStatus() != 0) return;
    if (into && chunks_fed++ % 2 == 1) {
      std::string plain(n, '\0');
      if (to.handler->DecryptInto(p, n, reinterpret_cast<uint8_t*>(plain.data()))) {
        to.received += plain;
        return;
      }
    }
    size_t len = n;
    const uint8_t* out = to.handler->Decrypt(p, &len, &to.socket);
    if (out && len) to.received.append(reinterpret_cast<const char*>(out), len);
  }

  // Moves every written byte across, in chunks, until both sides are quiet.
  void pump() {
    for (int rounds = 0; rounds < 100000; rounds++) {
      Side* from = !client.socket.unread.empty() ? &client : !server.socket.unread.empty() ? &server : nullptr;
      if (!from) return;
      Side& to = from == &client ? server : client;
      std::string& unread = from->socket.unread;
      size_t n = next_chunk(unread.size());
      std::string chunk = unread.substr(0, n);
      unread.erase(0, n);
      feed(to, chunk);
    }
  }

  // Writes through the side's handler in chunks (copied or handed over).
  void send(Side& from, const std::string& bytes, bool hand_over = false) {
    size_t at = 0;
    while (at < bytes.size()) {
      size_t n = next_chunk(bytes.size() - at);
      if (hand_over) {
        auto* heap = new uint8_t[n];
        memcpy(heap, bytes.data() + at, n);
        from.handler->Encrypt(heap, n, &from.socket, true);
      } else {
        from.handler->Encrypt(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n, &from.socket, false);
      }
      at += n;
    }
  }
};

inline std::string random_bytes_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// The body of a framed handshake message, parsed; none when it is not one.
inline BencEntity message_dict(const std::string& framed) {
  BencEntity d;
  if (framed.size() > 4) d.parse(framed.data() + 4, framed.data() + framed.size());
  return d;
}

// A 4-byte big-endian length and the bytes.
inline std::string frame(const std::string& body) {
  uint32_t n = uint32_t(body.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + body;
}

inline std::string frame(const BencEntity& dict) {
  CharBuffer body;
  dict.serialize_to(body);
  return frame(std::string(body.begin(), size_t(body.size())));
}

}  // namespace handshake_test
