// zRT2's rate controller, packet delay and send buffer (see ZRT2Rate.h).
#include "net/ZRT2Rate.h"

#include <algorithm>
#include <cmath>

#include "net/ZRT2Packet.h"

namespace {

// The growth of one step: larger at low rates, within [lo, hi].
double growth(uint64_t rate, double k, double lo, double hi) {
  // The rate is taken in units of 2^20. For k = 5, a rate of 2^20 gives 5 / (10 · log10 11) ≈
  // 0.48, clamped to 0.05. A rate of 100 · 2^20 gives about 0.0024, raised to 0.005.
  double r = static_cast<double>(rate) / 1048576.0;
  double g = r > 0 ? k / (10 * r * std::log10(r + 10)) : hi;
  return std::clamp(g, lo, hi);
}

uint64_t scaled(uint64_t v, double f) { return static_cast<uint64_t>(static_cast<double>(v) * f); }

void start_sampling(Zrt2Rate* r) {
  r->delayed = 0;
  r->sample_count = 0;
  r->samples.clear();
  r->extra = kZrt2Samples;
  r->state = kZrt2RateSampling;
}

}  // namespace

void zrt2_rate_control(Zrt2Rate* r, double loss, uint64_t now_us, uint64_t min_rtt_us) {
  // Positive while the loss ratio is below 5%.
  double y = 0.0025 - loss * loss;
  switch (r->state) {
    case kZrt2RateStart:
      if (y > 0) {
        // The stable rate moves toward the current one at weights of 3 to 2, while the rate grows.
        r->stable = (3 * r->stable + 2 * r->rate) / 5;
        r->rate = scaled(r->rate, 1 + growth(r->rate, 5, 0.005, 0.05));
      } else {
        // On loss, the rate drops to the stable rate less 20% times beta, and the next call starts
        // sampling.
        r->stable = scaled(r->stable, 1 - 0.2 * r->beta);
        r->rate = r->stable;
        r->state = kZrt2RateSample;
        r->last_change = r->sample_time = now_us;
      }
      break;
    case kZrt2RateSample: start_sampling(r); break;
    case kZrt2RateSampling: break;
    case kZrt2RateSampled: {
      if (r->last_stable > 0) {
        // Beta halves after a drop of up to about 7% (c² ≤ 0.005), doubles after a rise, and
        // resets to 1 after a larger drop. It is then kept within 0.1 to 1.
        double c =
            (static_cast<double>(r->rate) - static_cast<double>(r->last_stable)) / static_cast<double>(r->last_stable);
        if (c < 0 && c * c <= 0.005)
          r->beta /= 2;
        else if (c > 0)
          r->beta *= 2;
        else if (c < 0)
          r->beta = 1;
        r->beta = std::clamp(r->beta, 0.1, 1.0);
      }
      r->last_stable = r->rate;
      // A delayed share of 5% or more cuts the stable rate the same way; otherwise the sampled
      // rate becomes stable.
      if (0.0025 - r->delayed * r->delayed < 0)
        r->rate = r->stable = scaled(r->stable, 1 - 0.2 * r->beta);
      else
        r->stable = r->rate;
      r->samples.clear();
      r->state = kZrt2RateSteady;
      r->last_change = now_us;
      r->extra = 0;
      break;
    }
    case kZrt2RateSteady:
      // Steady growth waits for a known minimum RTT and happens at most once per RTT.
      if (min_rtt_us == kZrt2UnknownRtt || now_us - r->last_change < min_rtt_us) break;
      if (y > 0) {
        r->stable = r->rate;
        r->rate = scaled(r->rate, 1 + growth(r->rate, 2, 0.001, 0.01));
        r->last_change = now_us;
      } else {
        r->rate = scaled(r->stable, 1 - 0.2 * r->beta);
        r->last_stable = r->stable;
        start_sampling(r);
      }
      break;
  }
  r->rate = std::clamp(r->rate, kZrt2MinRate, kZrt2MaxRate);
}

// The delay is payload · 10^6 · 0.95 / (√2 · rate) µs, held within 1 µs and 1 s. An MTU of 1402 at
// a rate of 1,048,576 gives about 890 µs.
uint64_t zrt2_packet_delay(uint32_t mtu, uint64_t rate) {
  double payload = mtu > kZrt2HeaderSize ? mtu - kZrt2HeaderSize : 1;
  double d = payload * 1000000.0 * 0.95 / (std::sqrt(2.0) * static_cast<double>(std::max<uint64_t>(rate, 1)));
  return static_cast<uint64_t>(std::clamp(d, 1.0, 1000000.0));
}

// The buffer holds two minimum RTTs' worth of paced packets plus a twentieth of the rate. It is
// clamped to between 64 KiB and 64 MiB, then grows by `extra` payloads while sampling. For
// example, a 50,000 µs RTT, 1390-byte payload, 890 µs delay and a rate of 1,048,576 give 156,179 +
// 52,428 = 208,607.
uint64_t zrt2_send_buffer(uint32_t mtu, uint64_t rate, uint64_t packet_delay, uint64_t min_rtt_us, uint32_t extra) {
  uint64_t payload = mtu > kZrt2HeaderSize ? mtu - kZrt2HeaderSize : 1;
  if (min_rtt_us == kZrt2UnknownRtt) return 0x10000;
  uint64_t b = 2 * min_rtt_us * payload / std::max<uint64_t>(packet_delay, 1) + rate / 20;
  b = std::clamp<uint64_t>(b, 0x10000, 0x4000000);
  return b + uint64_t{extra} * payload;
}
