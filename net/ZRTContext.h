// The zRT engines' process-wide state. The engines do no I/O of their own: a
// context holds their state and a table of callbacks through which they send
// datagrams, deliver data, report events and ask for clocks, random numbers
// and path sizes. Version 1 has `ZRTContext`; zRT2 has `ZRT2Context` (its
// engine fills it). Contexts are used only on the network thread with the
// network lock held; nothing inside them locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "net/ZRTAddr.h"
#include "net/ZRTSocketTable.h"

struct ZRTSocket;
struct ZRT2Socket;
struct ZRTContext;

// Callback ids (the slot numbers). 16 to 21 are never called; their numbers
// serve as option ids.
enum ZrtCallbackId : uint32_t {
  kZrtOnFirewall = 0,     // non-zero refuses an incoming SYN
  kZrtOnAccept = 1,       // a new socket from an accepted SYN
  kZrtOnConnect = 2,      // absent: "connected" comes as state change 1
  kZrtOnError = 3,        // error code in `error_code`
  kZrtOnRead = 4,         // bytes in buf/length
  kZrtOnOverhead = 5,     // direction, byte count in length, kind
  kZrtOnStateChange = 6,  // state in `state`
  kZrtGetReadBufferSize = 7,
  kZrtOnDelaySample = 8,
  kZrtGetUdpMtu = 9,
  kZrtGetUdpOverhead = 10,
  kZrtGetMilliseconds = 11,
  kZrtGetMicroseconds = 12,
  kZrtGetRandom = 13,
  kZrtLog = 14,
  kZrtSendTo = 15,
  kZrtCallbacks = 22,
  kZrt2Callbacks = 24,
};

// Options (version 1 per socket, zRT2 per context).
enum ZrtOption : int32_t {
  kZrtOptLogNormal = 16,
  kZrtOptLogMtu = 17,
  kZrtOptLogDebug = 18,
  kZrtOptSendBuffer = 19,
  kZrtOptReceiveBuffer = 20,
  kZrtOptTargetDelay = 21,
  kZrtOptReportDiagnostics = 23,
};

// Flags of the send callback.
constexpr uint32_t kZrtDontFragment = 2;

// The record every callback receives.
struct ZrtCallbackArgs {
  void* context = nullptr;  // ZRTContext or ZRT2Context
  void* socket = nullptr;   // none for context-level calls (and sends)
  uint64_t length = 0;
  uint32_t flags = 0;
  uint64_t send_time = 0;  // zRT2 only
  uint32_t callback_id = 0;
  const uint8_t* buf = nullptr;
  union {
    const struct sockaddr* address;  // firewall, accept, send
    uint32_t state;                  // state change
    uint32_t error_code;             // error
    uint32_t delay_ms;               // delay sample
    uint32_t direction;              // overhead: 0 received, 1 sent
  };
  union {
    uint32_t address_len;
    uint32_t kind;  // overhead kind
  };
  ZrtCallbackArgs() : address(nullptr), address_len(0) {}
};

using ZrtCallback = uint64_t (*)(ZrtCallbackArgs* args);

// A monotonic clock with an origin of its own: microseconds since its first
// reading, never going backwards (a reading below the last one returned is
// raised to it, and later readings continue from there).
class ZrtClock {
 public:
  using Source = uint64_t (*)();
  explicit ZrtClock(Source source = nullptr);
  uint64_t microseconds();
  uint64_t milliseconds() { return microseconds() / 1000; }

 private:
  Source source_;
  bool started_ = false;
  uint64_t origin_ = 0;
  uint64_t last_ = 0;
};

// Traffic counters: datagrams received in five size classes (at most 23
// bytes, 24-373, 374-723, 724-1400, above 1400), then sent in the same.
constexpr int kZrtStatCount = 10;
int zrt_size_class(size_t length);

// A RESET answered to a packet of an unknown connection.
struct ZrtResetRecord {
  ZRTAddr addr;
  uint32_t connid = 0;
  uint16_t seq_nr = 0;
  uint64_t time_ms = 0;
};
constexpr size_t kZrtMaxResetRecords = 1000;

// Whether a packet of an unknown connection is answered with a RESET: not
// while one went to the same address, id and sequence number (the low 16
// bits; its record is renewed), nor while the list is full; else the
// answer is recorded.
bool zrt_reset_due(std::vector<ZrtResetRecord>* resets, const ZRTAddr& addr, uint32_t connid, uint16_t seq_nr,
                   uint64_t now_ms);
// Forgets the answers older than 10 s.
void zrt_prune_resets(std::vector<ZrtResetRecord>* resets, uint64_t now_ms);

struct ZRTContext {
  void* userdata = nullptr;
  ZrtCallback callbacks[kZrtCallbacks] = {};
  uint64_t current_ms = 0;
  uint32_t stats[kZrtStatCount] = {};
  ZRTSocket* last_socket = nullptr;
  std::vector<ZRTSocket*> ack_sockets;  // sockets owing an acknowledgement
  std::vector<ZrtResetRecord> resets;
  ZRTSocketTable sockets;
  int32_t target_delay = 100000;
  size_t opt_sndbuf = 0x100000;
  size_t opt_rcvbuf = 0x100000;
  uint64_t last_check = 0;
  bool log_normal = false, log_mtu = false, log_debug = false;
  ZrtClock clock;

  ~ZRTContext();
};

// A zRT2 connection's key: the peer's address and the receive id.
struct Zrt2SocketKey {
  ZRTAddr addr;
  uint32_t id = 0;
  bool operator==(const Zrt2SocketKey& o) const { return id == o.id && addr == o.addr; }
};
struct Zrt2SocketKeyHash {
  size_t operator()(const Zrt2SocketKey& k) const { return k.addr.hash() ^ (k.id * 2654435761u); }
};

struct ZRT2Context {
  ~ZRT2Context();
  void* userdata = nullptr;
  ZrtCallback callbacks[kZrt2Callbacks] = {};
  uint64_t current_ms = 0;
  uint32_t stats[kZrtStatCount] = {};
  int32_t target_delay = 100000;
  size_t opt_sndbuf = 0xA00000;
  size_t opt_rcvbuf = 0xA00000;
  uint64_t last_check = 0;
  uint32_t log_switches = 0;  // normal 1, MTU 2, debug 4, report diagnostics 8
  ZrtClock clock;
  uint64_t current_us = 0;
  std::unordered_map<Zrt2SocketKey, ZRT2Socket*, Zrt2SocketKeyHash> sockets;
  std::vector<ZrtResetRecord> resets;
};

// The only API version a version 1 context is made for.
constexpr int kZrtApiVersion = 2;

// A new context with the defaults (the clock, random, MTU and overhead
// services in their slots); none for another API version.
ZRTContext* zrt_create_context(int api_version);
ZRT2Context* zrt2_create_context();
// Frees a context and every socket it still holds (tests, fuzzing; the
// process's contexts live to its end).
void zrt_destroy_context(ZRTContext* ctx);
void zrt2_destroy_context(ZRT2Context* ctx);
void zrt_set_callback(ZRTContext* ctx, uint32_t id, ZrtCallback callback);
void zrt2_set_callback(ZRT2Context* ctx, uint32_t id, ZrtCallback callback);
// 0, or -1 for an unknown option or no context.
int zrt2_context_set_option(ZRT2Context* ctx, int32_t option, int64_t value);
// The ten counters; false without a context.
bool zrt_get_context_stats(const ZRTContext* ctx, uint32_t out[kZrtStatCount]);
