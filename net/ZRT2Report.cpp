// zRT2's extended acknowledgements on the sending side: which packets the
// peer still misses, which of them go again (each only once it has been in
// flight for two average RTTs), the loss ratio that drives the rate
// controller, and the end of a sampling phase.
#include <algorithm>
#include <iterator>
#include <vector>

#include "net/ZRT2Engine.h"

namespace {

// A packet reported missing goes again once it has been in flight for two
// average RTTs: a report that follows the loss closely does not resend it
// twice. Returns whether it goes (it joins `resend`).
bool maybe_resend(ZRT2Socket* s, uint32_t seq, uint64_t now, std::vector<Zrt2PacketPtr>* resend) {
  auto it = s->in_flight.find(seq);
  if (it == s->in_flight.end()) return false;
  if (now - it->second->time_sent < 2 * s->avg_rtt) return false;
  Zrt2PacketPtr pkt = std::move(it->second);
  s->in_flight.erase(it);
  pkt->need_resend = true;
  resend->push_back(std::move(pkt));
  return true;
}

// The packets to send again go before everything queued, the oldest first:
// the one the receiver's stream waits for leaves before those behind it,
// which a receiver short of room would drop again.
void queue_resends(ZRT2Socket* s, std::vector<Zrt2PacketPtr>* resend) {
  std::sort(resend->begin(), resend->end(),
            [](const Zrt2PacketPtr& a, const Zrt2PacketPtr& b) { return zrt2_before(a->seq, b->seq); });
  s->send_queue.insert(s->send_queue.begin(), std::make_move_iterator(resend->begin()),
                       std::make_move_iterator(resend->end()));
}

}  // namespace

void zrt2_process_report(ZRT2Socket* s, uint32_t base, const Zrt2Report& report) {
  uint64_t now = s->ctx->current_us;
  if (!s->have_report) {
    s->have_report = true;
    s->last_report_nr = base;
    s->last_resent = base;
  }
  zrt2_ack_packet(s, base);
  // Everything up to the base arrived: no longer missing.
  for (auto it = s->lost.begin(); it != s->lost.end();) it = zrt2_after(*it, base) ? std::next(it) : s->lost.erase(it);
  const uint32_t processed = report.processed;
  // A report never covers less than the last one, nor more than was sent
  // or than its offsets reach.
  if (zrt2_before(processed, s->last_report_nr) || !zrt2_before(processed, s->seq_nr) ||
      processed - base > kZrt2MaxScan + 1) {
    zrt2_log(s, kZrt2LogAlways, "%s() invalid processed number of packets %u, last_pr_nr - %u", "selective_ack",
             processed, s->last_report_nr);
    return;
  }
  const uint32_t last_report = s->last_report_nr;
  const uint32_t last_resent_before = s->last_resent;
  uint32_t resends = 0;
  std::vector<Zrt2PacketPtr> resend;
  std::vector<uint32_t> listed;
  listed.reserve(report.count);
  for (size_t i = 0; i < report.count; i++) listed.push_back(base + report.offset(i));

  if (!listed.empty()) {
    // Numbers an earlier report covered: still missing, or now received.
    std::unordered_set<uint32_t> again;
    for (uint32_t n : listed) {
      if (zrt2_after(n, last_report)) break;
      if (!s->lost.count(n)) {
        zrt2_log(s, kZrt2LogReport, "%s() got invalid lost number %u", "selective_ack", n);
        continue;
      }
      again.insert(n);
      if (maybe_resend(s, n, now, &resend)) resends++;
    }
    for (uint32_t n : s->lost)
      if (!again.count(n)) zrt2_ack_packet(s, n);
    s->lost.swap(again);
  }
  // Numbers new to this report: listed ones are missing, the rest arrived.
  std::unordered_set<uint32_t> missing;
  for (uint32_t n : listed) {
    if (!zrt2_after(n, last_report) || zrt2_after(n, processed)) continue;
    missing.insert(n);
    s->lost.insert(n);
    if (maybe_resend(s, n, now, &resend)) {
      resends++;
      if (zrt2_after(n, s->last_resent)) s->last_resent = n;
    }
  }
  queue_resends(s, &resend);
  auto arrived = [&](uint32_t n) {
    return zrt2_after(n, last_report) && !zrt2_after(n, processed) && !missing.count(n);
  };
  std::vector<uint32_t> done;
  for (auto& [seq, pkt] : s->in_flight)
    if (arrived(seq)) done.push_back(seq);
  for (uint32_t n : done) zrt2_ack_packet(s, n);
  Zrt2Rate& r = s->rate;
  if (r.state == kZrt2RateSampling)
    for (auto it = r.samples.begin(); it != r.samples.end();) it = arrived(*it) ? r.samples.erase(it) : std::next(it);
  s->last_report_nr = processed;

  if (r.state == kZrt2RateSampling && now - r.sample_time >= s->avg_rtt) {
    r.state = kZrt2RateSampled;
    r.delayed = static_cast<double>(r.samples.size()) / kZrt2Samples;
  }
  uint32_t span = processed - last_resent_before;
  double loss = resends > 1 && zrt2_after(processed, last_resent_before) ? static_cast<double>(resends) / span : 0;
  zrt2_rate_control(&r, std::min(loss, 1.0), now, s->min_rtt);
  if (r.state == kZrt2RateSteady && r.last_change == now)
    zrt2_log(s, kZrt2LogDebug,
             "%s(), send_rate - %llu, packet_delay - %llu, pr_diff - %f, opt_sndbuf - %u, delayed_packets - %f, "
             "stable_rate - %llu, diff - %f, betha - %f, last_stable_speed - %llu",
             "process_ustate", static_cast<unsigned long long>(r.rate),
             static_cast<unsigned long long>(s->packet_delay), loss, static_cast<uint32_t>(s->opt_sndbuf), r.delayed,
             static_cast<unsigned long long>(r.stable), 0.0, r.beta, static_cast<unsigned long long>(r.last_stable));
  zrt2_log(s, kZrt2LogDebug, "%s() base %u, processed_packets %u, resends %u", "selective_ack", base,
           processed - last_report, resends);
  zrt2_update_packet_delay(s);
}
