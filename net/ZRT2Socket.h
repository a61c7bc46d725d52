// zRT2: the system's rate-paced reliable byte stream over UDP. It keeps
// version 1's connection machinery (ids, SYN and accept, RESETs, states,
// close) but sends by rate: every datagram carries the time before which
// the UDP manager's paced thread must not send it, a loss-driven
// controller sets the rate, and extended acknowledgements list the missing
// packets. A connection (`ZRT2Socket`) belongs to its context; everything
// runs on the network thread with the network lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/ZRT2Rate.h"
#include "net/ZRTAddr.h"
#include "net/ZRTContext.h"
#include "net/ZRTPathMtu.h"
#include "net/ZRTReorderBuffer.h"
#include "net/ZRTSocket.h"

struct sockaddr;
struct iovec;

// Codes given to the error callback.
enum Zrt2ErrorCode : uint32_t { kZrt2ErrReset = 1, kZrt2ErrTimedOut = 2 };

// Bounds.
constexpr uint32_t kZrt2MinRto = 2000;     // ms
constexpr uint32_t kZrt2FirstRto = 3000;   // ms
constexpr uint32_t kZrt2MaxAhead = 65535;  // packets ahead of the in-order one that are kept
constexpr uint32_t kZrt2MaxScan = 0xFFFE;  // numbers one report covers
constexpr uint32_t kZrt2AckEvery = 256;    // packets that force a report
constexpr uint32_t kZrt2MaxGrant = 500;    // packets one burst grant allows
constexpr uint64_t kZrt2ProbeEveryUs = 1000000;
// Reports come at most this often (microseconds), whatever round trip the
// peer's timing or its probes show.
constexpr uint64_t kZrt2MinReportGapUs = 1000;
// Until its far end has shown that it receives at its address, a connection
// the far end opened sends at most this many times what it received from
// there: a forged source address gets back no more than a small multiple
// of what was sent in its name.
constexpr uint64_t kZrt2UnprovenSendFactor = 3;
// How far behind the latest acknowledgement a late packet's own may be and
// still be taken: more than any send buffer holds in flight (64 MiB in
// packets of 64 bytes).
constexpr uint32_t kZrt2AckFloorLag = uint32_t{1} << 20;

struct Zrt2OutPacket {
  uint32_t seq = 0;
  size_t payload = 0;
  uint64_t time_sent = 0;  // microseconds
  uint64_t send_time = 0;  // given to the send callback
  uint32_t transmissions = 0;
  bool need_resend = false;
  std::vector<uint8_t> data;  // header and payload
};
using Zrt2PacketPtr = std::unique_ptr<Zrt2OutPacket>;

struct Zrt2Stats {
  uint64_t nbytes_recv = 0, nbytes_xmit = 0;
  uint32_t rexmit = 0, fastrexmit = 0, nxmit = 0, nrecv = 0, nduprecv = 0, mtu_guess = 0;
  uint32_t skipped = 0, selacks = 0, resends = 0, packet_send = 0;
};

struct ZRT2Socket : ZrtConnectionCore<ZRT2Context> {
  uint32_t seq_nr = 0;  // next to send
  // The oldest acknowledgement number taken: "nothing yet" (the first number
  // less one) until kZrt2AckFloorLag numbers are acknowledged, then that far
  // behind the latest, so the range never spans the whole number space.
  uint32_t ack_floor = 0;
  // The far end acknowledged what this side sent (which only a receiver at
  // its address can know); a connection this side opened starts so.
  bool address_proven = false;

  // Receive side.
  uint32_t ack_nr = 0;        // last delivered in order
  uint32_t announced_nr = 0;  // last acknowledgement number sent
  uint32_t highest_nr = 0;
  uint32_t eof_nr = 0;
  bool got_fin = false;
  uint32_t recv_count = 0;  // since the last acknowledgement
  uint64_t last_ack_us = 0;

  // Send side.
  std::deque<Zrt2PacketPtr> send_queue;
  std::unordered_map<uint32_t, Zrt2PacketPtr> in_flight;
  uint32_t last_ack_processed = 0;
  bool have_report = false;
  uint32_t last_report_nr = 0;
  std::unordered_set<uint32_t> lost;  // reported missing, not yet resolved
  uint32_t last_resent = 0;

  // RTT, microseconds.
  uint64_t min_rtt = kZrt2UnknownRtt, avg_rtt = 0, last_probe_rtt = 0;
  uint64_t probe_time = 0;
  uint32_t probe_expect = 0;

  // Timers, milliseconds.
  uint32_t rto = kZrt2FirstRto, retransmit_timeout = kZrt2FirstRto;
  uint64_t rto_deadline = 0;  // 0: none
  uint32_t retransmit_count = 0;

  // Pacing.
  Zrt2Rate rate;
  uint64_t packet_delay = 1000;  // microseconds
  uint64_t next_send_time = 0;
  uint64_t grant_time = 0;
  uint32_t granted = 0, grant_used = 0;

  uint64_t opt_sndbuf = 0xA00000, opt_rcvbuf = 0xA00000;
  int32_t target_delay = 100000;

  Zrt2Stats stats;
};

ZRT2Socket* zrt2_create_socket(ZRT2Context* ctx);
int zrt2_connect(ZRT2Socket* s, const struct sockaddr* to, uint32_t length);
// Bytes accepted (0 unless connected; fewer than offered once the send
// buffer fills), -1 for no socket. The vector form takes the buffers in
// order, at most kZrtMaxWriteBuffers of them.
int64_t zrt2_write(ZRT2Socket* s, const void* bytes, size_t length);
int64_t zrt2_writev(ZRT2Socket* s, const struct iovec* buffers, size_t count);
void zrt2_close(ZRT2Socket* s);
int zrt2_getpeername(ZRT2Socket* s, struct sockaddr* out, uint32_t* length);
void zrt2_set_userdata(ZRT2Socket* s, void* userdata);
void* zrt2_get_userdata(ZRT2Socket* s);
// 1 when the datagram was zRT2 (whatever became of it), else 0.
int zrt2_process_udp(ZRT2Context* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* from,
                     uint32_t from_length);
// Every network turn: acknowledgements, delivery, sending; every 500 ms the
// time-outs.
void zrt2_check_timeouts(ZRT2Context* ctx);
// The statistics with mtu_guess set; false without a socket.
bool zrt2_get_stats(ZRT2Socket* s, Zrt2Stats* out);
// The peer of an accepted connection is authenticated: its receive buffer
// grows to the context's size.
void zrt2_open_receive_buffer(ZRT2Socket* s);
