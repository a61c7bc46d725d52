// Extended acknowledgements on the sending side: malformed and stale
// reports, and resends of packets that two reports in a row list missing.
#include <gtest/gtest.h>

#include "net/ZRT2Engine.h"
#include "zrt2_link_support.h"

using zrt2test::Link;

namespace {

// A connected link whose side a has ten full packets in flight that have
// not reached b (time moves without the link delivering).
struct Sender {
  Link link;
  ZRT2Socket* a = nullptr;
  uint32_t first = 0;

  bool start() {
    if (!link.connect_both()) return false;
    a = link.a.socket;
    if (!link.run_until([&] { return a->in_flight.empty(); }, 5000)) return false;
    zrt2_context_set_option(link.a.ctx, kZrtOptReportDiagnostics, 1);
    link.now_us += 100000;
    first = a->seq_nr;
    std::string data(10 * zrt2_payload_size(a), 'd');
    link.a.keep_sent = true;
    zrt2_write(a, data.data(), data.size());
    return a->in_flight.size() == 10;
  }

  std::vector<uint8_t> report(uint32_t base, uint32_t processed, const std::vector<uint16_t>& offsets, int count = -1) {
    std::vector<uint8_t> d(kZrt2ReportHeaderSize);
    Zrt2Header h;
    h.type = kZrt2State;
    h.flags = kZrt2ExtendedAck;
    h.connid = static_cast<uint16_t>(link.b.socket->conn_id_send);
    h.seq_nr = link.b.socket->seq_nr;
    h.ack_nr = base;
    zrt2_write_header(d.data(), h);
    for (int i = 0; i < 4; i++) d[12 + i] = static_cast<uint8_t>(processed >> (24 - 8 * i));
    uint16_t n = static_cast<uint16_t>(count < 0 ? offsets.size() : static_cast<size_t>(count));
    d[16] = static_cast<uint8_t>(n >> 8);
    d[17] = static_cast<uint8_t>(n);
    for (uint16_t o : offsets) {
      d.push_back(static_cast<uint8_t>(o >> 8));
      d.push_back(static_cast<uint8_t>(o));
    }
    return d;
  }

  size_t sends_of(uint32_t seq) const {
    size_t n = 0;
    for (const auto& d : link.a.sent) {
      Zrt2Header h;
      if (zrt2_read_header(d.data(), d.size(), &h) && h.type == kZrt2Data && h.seq_nr == seq) n++;
    }
    return n;
  }
};

}  // namespace

TEST(ZRT2Report, MalformedOrStaleReportsAreDropped) {
  const struct {
    const char* what;
    bool earlier_report;  // a report up to first + 5 came before
    int cut;              // bytes taken off the end
    int count;            // the count field (-1: the offsets given)
    uint32_t processed;   // from first
    const char* log;
    size_t in_flight;
  } rows[] = {
      {"a count claiming more entries than it holds", false, 0, 3, 9, "invalid size of selective ack (22 < 24)", 10},
      {"cut inside the fixed part", false, 6, -1, 9, "invalid size of selective ack (less than header)", 10},
      {"a processed number behind the last one", true, 0, -1, 2, "invalid processed number of packets", 4},
      {"a processed number never sent", false, 0, -1, 10, "invalid processed number of packets", 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Sender s;
    ASSERT_TRUE(s.start());
    if (r.earlier_report) {
      s.link.inject(s.link.a, s.report(s.first - 1, s.first + 5, {}));
      ASSERT_EQ(s.a->in_flight.size(), 4u);
    }
    uint32_t selacks = s.a->stats.selacks;
    std::vector<uint8_t> d = s.report(s.first - 1, s.first + r.processed, {2, 4}, r.count);
    d.resize(d.size() - static_cast<size_t>(r.cut));
    EXPECT_EQ(s.link.inject(s.link.a, d), 1);
    EXPECT_TRUE(s.link.a.logged(r.log));
    EXPECT_EQ(s.a->in_flight.size(), r.in_flight);
    if (r.cut || r.count >= 0) {
      EXPECT_EQ(s.a->stats.selacks, selacks);
    }
  }
}

TEST(ZRT2Report, APacketListedTwiceIsResentOnlyAfterTwoAverageRtts) {
  Sender s;
  ASSERT_TRUE(s.start());
  ZRT2Socket* a = s.a;
  ASSERT_GT(a->avg_rtt, 10000u);
  const uint32_t base = s.first - 1, missing = s.first + 1;
  const uint16_t offset = static_cast<uint16_t>(missing - base);
  auto report = [&] { s.link.inject(s.link.a, s.report(base, s.first + 9, {offset})); };
  s.link.now_us += 1000;
  report();
  EXPECT_EQ(a->in_flight.size(), 1u) << "all but the missing one arrived";
  s.link.now_us += 1000;
  report();
  EXPECT_EQ(s.sends_of(missing), 1u) << "in flight for less than two RTTs";
  EXPECT_EQ(a->stats.resends, 0u);
  s.link.now_us += 2 * a->avg_rtt;
  report();
  EXPECT_EQ(s.sends_of(missing), 2u);
  EXPECT_EQ(a->stats.resends, 1u);
  // Listed again at once: the copy just went.
  report();
  EXPECT_EQ(s.sends_of(missing), 2u);
  // A report that no longer lists it acknowledges it.
  s.link.inject(s.link.a, s.report(s.first + 9, s.first + 9, {}));
  EXPECT_TRUE(a->in_flight.empty());
  EXPECT_TRUE(a->lost.empty());
}
