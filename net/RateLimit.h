// Rate limiting of the sockets: every socket counts what it sends and
// receives in its rate record; every 50 ms the network thread shares the
// bandwidth channels' limits out as send and receive allowances, and once a
// second it turns the counts into smoothed rates, peak estimates and the
// process-wide traffic statistics. All of it runs with the network lock held.
//
// The ticks see the sockets through RateSocket views that the network thread
// fills from its socket table and applies back afterwards, so the sharing
// rules are plain functions over plain data.
#pragma once

#include <cstddef>
#include <cstdint>

class BandwidthChannel;

// Bits of RateRecord::flags.
enum RateFlags : uint8_t {
  kRateSendLimited = 0x01,        // the send allowance applies
  kRateReceiveThrottled = 0x02,   // the receive allowance applies
  kRateByteLimit = 0x04,          // receiving more than byte_limit is an error
  kRateConnectionTraffic = 0x08,  // cleared by the web server's connections
  kRateWideArea = 0x10,           // cleared for local-network peers and the web server
  kRateChargesChannels = 0x20,    // payload is charged to the channels
};

// The constants of the sharing (segment size, minimum send allowance, peak
// floor) and the overhead switch come from the network configuration; the
// settings "rate_limit_local_peers" and "net.ratelimit_zrt" are read as they
// stand.

// A socket's counters, allowances and averages. Rates and peaks are bytes
// per second; an allowance below 0 is a debt.
struct RateRecord {
  static constexpr int kMaxChannels = 5;

  uint8_t flags = kRateConnectionTraffic | kRateWideArea;
  int64_t sent_this_second = 0;
  int64_t send_allowance = 512;
  int64_t send_rate_fast = 0;
  int64_t send_peak = 512;
  int64_t send_rate_slow = 0;
  int64_t received_this_second = 0;
  int64_t receive_allowance = 512;
  int64_t receive_rate_fast = 0;
  int64_t receive_peak = 512;
  int64_t receive_rate_slow = 0;
  int64_t receive_rate_transfer = 0;  // only while the socket transfers
  int64_t segment_size = 1460;
  int64_t fixed_send_rate = 0;  // not 0: exactly this, no channel share
  int64_t due_wall_second = 0;  // cleared by the second tick once passed
  int64_t total_received = 0;
  int64_t total_sent = 0;  // payload over the whole connection
  int64_t byte_limit = 0;
  uint8_t send_weight = 0;
  uint8_t receive_weight = 0;
  BandwidthChannel* channels[kMaxChannels] = {};
  int32_t channel_count = 0;

  RateRecord();
  // Attaches a channel (counted in); false when it is attached already or
  // five are. Detaching counts it out.
  bool add_channel(BandwidthChannel* channel);
  void remove_channel(BandwidthChannel* channel);
  void remove_all_channels();
};

// The six process-wide traffic statistics. Which records count a byte:
// 1 rate-limited sockets (sent: without a fixed rate), 2 connection traffic,
// 3 everything, 4 sent without connection traffic, 5 wide-area traffic,
// 6 local traffic.
struct TrafficStats {
  int64_t upload_rate = 0;
  int64_t download_rate = 0;
  int64_t upload_peak = 0;
  int64_t download_peak = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t uploaded_snapshot = 0;
  int64_t downloaded_snapshot = 0;
};
constexpr int kTrafficStatsCount = 6;
// Record 1 to 6 (null otherwise).
TrafficStats* traffic_stats(int record);
// Zeroes all six (tests, and the start of the process).
void traffic_stats_reset();

// Counting. `rate_limited` is the socket's option; `carried`: a relayed or
// tunnelled socket, whose carrier counts the bytes on the wire; `overhead`:
// bytes of connection set-up and close rather than payload.
void rate_count_sent(RateRecord& r, int64_t n, bool rate_limited, bool overhead, bool carried);
void rate_count_received(RateRecord& r, int64_t n, bool rate_limited, bool overhead, bool carried);

// How much of `queued` bytes may be sent now.
int64_t rate_allowed_send(const RateRecord& r, int64_t queued);
// A new socket that counts against a send limit keeps to its starting
// allowance until the next tick gives it its share; unmarked, it would send
// freely until then, and a fast link moves megabytes within one tick.
void rate_start_send_limited(RateRecord& r);
// Reading must pause: receiving is throttled and this second's allowance is
// used up.
bool rate_receive_exhausted(const RateRecord& r);
// What may still be read this second while receiving is throttled (at
// least 0); unlimited otherwise.
int64_t rate_receive_room(const RateRecord& r);

// A channel's allowance per unit of demand for a tick of `seconds`.
float rate_share_ratio(int64_t limit, int64_t used, int64_t demand, float seconds);

// What the ticks need of one socket, and what they change (marked "out").
struct RateSocket {
  RateRecord* rate = nullptr;
  int64_t queued = 0;           // bytes waiting to be sent
  int64_t receive_backlog = 0;  // in/out: zRT or carried bytes beyond the allowance
  bool active = true;
  bool connected = true;  // state above 6
  bool carried = false;   // relayed or tunnelled (its carrier counts the wire)
  bool writable = false;
  bool readable = false;         // in/out
  bool receive_blocked = false;  // in/out
  bool dirty = false;            // out: the network thread must look at it
  bool reregister = false;       // out: its event interest must be renewed
  bool rate_limited = true;      // in/out (zRT sockets recompute it)
  bool peer_is_lan = false;
  bool counts_in_rate_average = true;
  // What its transport's row says: it travels over datagrams (zRT sockets:
  // 1500-byte segments, what arrives beyond the allowance waits in the
  // backlog, limited as the zRT setting says), and a pause in reading slows
  // the far sender (a receive window).
  bool over_udp = false;
  bool receive_window = true;
};

// The work of the 50 ms ticks over views (t: milliseconds since the last
// tick) and of the second tick (t: milliseconds since the last second tick;
// `now` wall seconds). The loop's rate_tick_send, rate_tick_receive and
// network_second_tick run them over the socket table.
void rate_share_send(RateSocket* sockets, size_t count, int64_t t);
void rate_share_receive(RateSocket* sockets, size_t count, int64_t t);
void rate_measure_second(RateSocket* sockets, size_t count, int64_t t, int64_t now);
