// zRT2's send rate: a controller driven by the loss ratio of each extended
// acknowledgement and by a sampling phase, and the packet spacing and send
// buffer that follow from the rate. Pure functions of their record: the
// connection calls them, the tests drive them directly.
#pragma once

#include <cstdint>
#include <unordered_set>

constexpr uint64_t kZrt2MinRate = 10240;      // bytes per second
constexpr uint64_t kZrt2MaxRate = 0x5A00000;  // 94,371,840
constexpr uint64_t kZrt2FirstRate = 0x100000;
constexpr uint32_t kZrt2Samples = 100;  // packets of a sampling phase
constexpr uint64_t kZrt2UnknownRtt = ~0ull;

enum Zrt2RateState : int32_t {
  kZrt2RateStart = 0,     // grows fast until losses appear
  kZrt2RateSample = 1,    // a sampling phase begins
  kZrt2RateSampling = 2,  // the next packets sent are sampled
  kZrt2RateSampled = 3,   // the sample is complete: judge it
  kZrt2RateSteady = 4,    // grows slowly, once per minimum RTT
};

struct Zrt2Rate {
  uint64_t rate = kZrt2FirstRate;
  uint64_t stable = kZrt2FirstRate;
  uint64_t last_stable = 0;
  double beta = 1.0;
  int32_t state = kZrt2RateStart;
  uint64_t last_change = 0;  // microseconds
  uint64_t sample_time = 0;  // the last sampled send
  double delayed = 0;        // fraction of the sample still unacknowledged
  uint32_t sample_count = 0;
  uint32_t extra = 0;  // packets the send buffer grows by while sampling
  std::unordered_set<uint32_t> samples;
};

// One run of the controller with the loss ratio of the last report. The
// rate stays within kZrt2MinRate and kZrt2MaxRate.
void zrt2_rate_control(Zrt2Rate* r, double loss, uint64_t now_us, uint64_t min_rtt_us);
// Microseconds between two packets of `mtu` bytes at `rate`, 1 to 1,000,000.
uint64_t zrt2_packet_delay(uint32_t mtu, uint64_t rate);
// Bytes that may be queued or in flight: twice the packets one minimum RTT
// carries plus 5% of a second's rate (65,536 while the minimum RTT is not
// known), within 64 KiB and 64 MiB, plus `extra` packets.
uint64_t zrt2_send_buffer(uint32_t mtu, uint64_t rate, uint64_t packet_delay, uint64_t min_rtt_us, uint32_t extra);
