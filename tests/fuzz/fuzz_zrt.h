// What the fuzz targets of both zRT engines share: a clock the target moves
// itself and random numbers drawn from a fixed row (so connection ids and
// sequence numbers are known), and the addresses of peers 1 to 5.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "net/ZRTContext.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

inline uint64_t g_now_us = 0;
inline size_t g_draw = 0;
// The draws of set-up, in order: ids and first sequence numbers of the
// connections to peers 1, 2, 4 and of the one accepted from peer 3.
inline constexpr uint32_t kDraws[] = {0x0100, 0x1000, 0x0200, 0x2000, 0x3000, 0x0400, 0x4000};

// A new input starts at 1 s with the first draw.
inline void zrt_restart() {
  g_now_us = 1000000;
  g_draw = 0;
}

inline uint64_t zrt_clock_us(ZrtCallbackArgs*) { return g_now_us; }
inline uint64_t zrt_clock_ms(ZrtCallbackArgs*) { return g_now_us / 1000; }
inline uint64_t zrt_random(ZrtCallbackArgs*) {
  size_t i = g_draw++;
  return i < sizeof kDraws / sizeof kDraws[0] ? kDraws[i] : 0x5000 + i;
}

// Peer i: 10.0.0.i, port 4000 + i.
inline sockaddr_storage zrt_peer(int i, uint32_t* len) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(0x0A000000 + static_cast<uint32_t>(i));
  in->sin_port = htons(static_cast<uint16_t>(4000 + i));
  *len = sizeof(sockaddr_in);
  return ss;
}

}  // namespace fuzz
