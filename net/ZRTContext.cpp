// zRT contexts, their default services and the callback calls (see
// ZRTContext.h and ZRTEngine.h).
#include "net/ZRTContext.h"

#include <sys/socket.h>

#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "net/ZRTEngine.h"

namespace {

uint64_t context_clock_us(ZrtCallbackArgs* a) { return static_cast<ZRTContext*>(a->context)->clock.microseconds(); }

uint64_t context_clock_ms(ZrtCallbackArgs* a) { return static_cast<ZRTContext*>(a->context)->clock.milliseconds(); }

// Connection seeds and first sequence numbers keep off-path senders from
// injecting resets or data: they come from the system's random source.
uint64_t default_random(ZrtCallbackArgs*) {
  // Only 32 random bits are drawn, so the upper half of the returned 64-bit value is always zero.
  uint32_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

bool socket_is_v6(ZrtCallbackArgs* a) {
  auto* s = static_cast<ZRTSocket*>(a->socket);
  // A missing socket (context-level calls) or an IPv4-mapped address counts as IPv4, so those get
  // 1402 and 28.
  return s && !s->addr.is_v4_mapped();
}

uint64_t default_mtu(ZrtCallbackArgs* a) { return socket_is_v6(a) ? 1232 : 1402; }
uint64_t default_overhead(ZrtCallbackArgs* a) { return socket_is_v6(a) ? 76 : 28; }

}  // namespace

ZrtClock::ZrtClock(Source source) : source_(source ? source : &get_microseconds64) {}

uint64_t ZrtClock::microseconds() {
  uint64_t raw = source_();
  if (!started_) {
    started_ = true;
    origin_ = raw;
  }
  // A reading below the last one returned continues from it: the origin
  // moves so that later readings count on from there.
  if (raw < origin_ + last_) origin_ = raw - last_;
  // Readings 1000, 1500, 1200 return 0, 500, 500: the third moves the origin from 1000 to 700, so
  // a later 1300 returns 600.
  last_ = raw - origin_;
  return last_;
}

int zrt_size_class(size_t length) {
  // Bounds are inclusive: 23 is class 0, 24 class 1, 1400 class 3 and 1401 class 4.
  if (length <= 23) return 0;
  if (length <= 373) return 1;
  if (length <= 723) return 2;
  if (length <= 1400) return 3;
  return 4;
}

bool zrt_reset_due(std::vector<ZrtResetRecord>* resets, const ZRTAddr& addr, uint32_t connid, uint16_t seq_nr,
                   uint64_t now_ms) {
  for (ZrtResetRecord& r : *resets) {
    if (r.connid == connid && r.seq_nr == seq_nr && r.addr == addr) {
      // A repeat refreshes the record's time so pruning keeps it while the repeats go on, and it
      // gets no second RESET.
      r.time_ms = now_ms;
      return false;
    }
  }
  // A full list answers nothing rather than evicting an old record; only pruning frees room.
  if (resets->size() >= kZrtMaxResetRecords) return false;
  resets->push_back(ZrtResetRecord{addr, connid, seq_nr, now_ms});
  return true;
}

void zrt_prune_resets(std::vector<ZrtResetRecord>* resets, uint64_t now_ms) {
  // A record exactly 10000 ms old stays; one 10001 ms old goes.
  std::erase_if(*resets, [&](const ZrtResetRecord& r) { return now_ms - r.time_ms > 10000; });
}

ZRTContext::~ZRTContext() {
  // Pointers are collected first because destroying a socket unlinks it from the table being
  // walked.
  std::vector<ZRTSocket*> all;
  sockets.for_each([&](ZRTSocket* s) { all.push_back(s); });
  for (ZRTSocket* s : all) zrt_destroy_socket(s);
}

ZRTContext* zrt_create_context(int api_version) {
  // The callback table starts all null; only the five service slots get defaults here, and the
  // rest stay empty until zrt_set_callback fills them.
  if (api_version != kZrtApiVersion) return nullptr;
  auto* ctx = new ZRTContext;
  ctx->callbacks[kZrtGetUdpMtu] = default_mtu;
  ctx->callbacks[kZrtGetUdpOverhead] = default_overhead;
  ctx->callbacks[kZrtGetMilliseconds] = context_clock_ms;
  ctx->callbacks[kZrtGetMicroseconds] = context_clock_us;
  ctx->callbacks[kZrtGetRandom] = default_random;
  return ctx;
}

ZRT2Context* zrt2_create_context() {
  auto* ctx = new ZRT2Context;
  ctx->callbacks[kZrtGetUdpMtu] = default_mtu;
  ctx->callbacks[kZrtGetUdpOverhead] = default_overhead;
  // These need their own casts, because the version 1 clock services would read the argument as a
  // ZRTContext.
  ctx->callbacks[kZrtGetMilliseconds] = [](ZrtCallbackArgs* a) {
    return static_cast<ZRT2Context*>(a->context)->clock.milliseconds();
  };
  ctx->callbacks[kZrtGetMicroseconds] = [](ZrtCallbackArgs* a) {
    return static_cast<ZRT2Context*>(a->context)->clock.microseconds();
  };
  ctx->callbacks[kZrtGetRandom] = default_random;
  return ctx;
}

void zrt_destroy_context(ZRTContext* ctx) { delete ctx; }

void zrt_set_callback(ZRTContext* ctx, uint32_t id, ZrtCallback callback) {
  // An out-of-range id is ignored silently; a null callback empties the slot.
  if (ctx && id < kZrtCallbacks) ctx->callbacks[id] = callback;
}

void zrt2_set_callback(ZRT2Context* ctx, uint32_t id, ZrtCallback callback) {
  if (ctx && id < kZrt2Callbacks) ctx->callbacks[id] = callback;
}

int zrt2_context_set_option(ZRT2Context* ctx, int32_t option, int64_t value) {
  if (!ctx) return -1;
  auto log_switch = [&](uint32_t bit) {
    // Non-zero sets the bit and zero clears it: switches 5 with the debug option set to 0 become
    // 1.
    ctx->log_switches = value ? (ctx->log_switches | bit) : (ctx->log_switches & ~bit);
  };
  switch (option) {
    case kZrtOptLogNormal: log_switch(1); return 0;
    case kZrtOptLogMtu: log_switch(2); return 0;
    case kZrtOptLogDebug: log_switch(4); return 0;
    case kZrtOptReportDiagnostics: log_switch(8); return 0;
    case kZrtOptSendBuffer: ctx->opt_sndbuf = static_cast<size_t>(value); return 0;
    case kZrtOptReceiveBuffer: ctx->opt_rcvbuf = static_cast<size_t>(value); return 0;
    case kZrtOptTargetDelay: ctx->target_delay = static_cast<int32_t>(value); return 0;
    default: return -1;
  }
}

bool zrt_get_context_stats(const ZRTContext* ctx, uint32_t out[kZrtStatCount]) {
  if (!ctx) return false;
  // out must have room for all ten counters.
  for (int i = 0; i < kZrtStatCount; i++) out[i] = ctx->stats[i];
  return true;
}
