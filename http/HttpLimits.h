// The bounds of the web port: how much of a request is read, how long a
// client may take, and how many connections may be open at once. Anyone who
// can reach the port can send; none of this grows without a limit.
#pragma once

#include <cstddef>
#include <cstdint>

// The request line, one header line, and the whole head.
constexpr size_t kHttpMaxRequestLine = 8 * 1024;
constexpr size_t kHttpMaxHeaderBytes = 64 * 1024;
// A request body (Content-Length beyond it: 413 and the connection closes).
constexpr uint64_t kHttpMaxBody = 1 << 20;
// Bytes one connection object may receive; beyond it the socket fails.
constexpr int64_t kHttpMaxReceived = 5242880;
// Time to complete a head, and then a body: a new connection's first head
// from its accept, a kept-alive connection's next one from its first byte.
constexpr uint64_t kHttpHeadMs = 10 * 1000;
// A kept-alive connection that sends nothing this long is closed.
constexpr uint64_t kHttpIdleMs = 60 * 1000;
// Open web-port connections, and the share of them one client address may
// hold; beyond either an idle connection makes room (HttpConnectionSlots.h).
constexpr int kHttpMaxConnections = 256;
constexpr int kHttpMaxPerAddress = kHttpMaxConnections / 2;
// Bytes a request must have sent before it is classified.
constexpr size_t kHttpClassifyBytes = 16;
