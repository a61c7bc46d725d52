// zRT version 1: the system's own reliable, ordered byte stream over UDP.
// A connection (`ZRTSocket`) is owned by its context and found through the
// context's socket table; the operations below are what the socket layer
// and the network thread call. Everything runs on the network thread with
// the network lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/ZRTAddr.h"
#include "net/ZRTContext.h"
#include "net/ZRTDelayHistory.h"
#include "net/ZRTPathMtu.h"
#include "net/ZRTReorderBuffer.h"
#include "net/ZRTRing.h"

struct sockaddr;
struct iovec;

enum ZrtState : int32_t {
  kZrtUninitialised = 0,
  kZrtIdle = 1,
  kZrtSynSent = 2,
  kZrtSynRecv = 3,
  kZrtConnected = 4,
  kZrtConnectedFull = 5,
  kZrtGotFin = 6,
  kZrtDestroyDelay = 7,
  kZrtFinSent = 8,
  kZrtReset = 9,
  kZrtDestroy = 10,
};

// Codes given to the socket layer.
enum ZrtErrorCode : uint32_t { kZrtRefused = 1, kZrtResetByPeer = 2, kZrtTimedOut = 3 };
enum ZrtStateChange : uint32_t {
  kZrtStateConnected = 1,
  kZrtStateWritable = 2,
  kZrtStateEof = 3,
  kZrtStateDestroying = 4,
};
enum ZrtOverheadKind : uint32_t {
  kZrtOverheadConnect = 1,
  kZrtOverheadClose = 2,
  kZrtOverheadAck = 3,
  kZrtOverheadHeader = 4,
  kZrtOverheadRetransmit = 5,
};

// Bounds of version 1.
constexpr size_t kZrtReorderWindow = 1024;    // packets ahead that are kept
constexpr size_t kZrtMaxInFlight = 1023;      // packets in flight below this
constexpr size_t kZrtMaxSockets = 3000;       // SYNs beyond are ignored
constexpr size_t kZrtMaxWriteBuffers = 1024;  // buffers one vector write takes
constexpr size_t kZrtMinWindow = 10;
constexpr uint32_t kZrtMinRto = 1000;
constexpr uint32_t kZrtProbeWindow = 1435;  // a zero window opens to this
constexpr uint64_t kZrtKeepAliveMs = 29000;
constexpr uint64_t kZrtZeroWindowMs = 15000;
constexpr uint64_t kZrtTimeoutPassMs = 500;
// The receive buffer of a connection a stranger opened, until its owner has
// authenticated the peer above the transport and opens the buffer to the
// context's size: what waits behind a gap and what the socket layer has not
// yet consumed stay within it, so that the connections any address may open
// hold little before their peers show who they are.
constexpr size_t kZrtStrangerReceiveBuffer = 64 * 1024;

struct ZrtOutPacket {
  size_t payload = 0;
  uint64_t time_sent = 0;  // microseconds
  uint32_t transmissions = 0;
  bool need_resend = false;
  std::vector<uint8_t> data;  // header and payload
  size_t length() const { return data.size(); }
};

// What a connection of either version holds alike: its context (`C`),
// the peer's address and the connection ids, its state, the socket layer's
// link, the path-MTU search and what waits behind a gap.
template <class C>
struct ZrtConnectionCore {
  C* ctx = nullptr;
  ZRTAddr addr;
  uint32_t conn_seed = 0, conn_id_recv = 0, conn_id_send = 0;
  int32_t state = kZrtUninitialised;
  bool callbacks_enabled = true;  // cleared by close: the socket layer is gone
  bool in_table = false;
  // The stranger's receive buffer (kZrtStrangerReceiveBuffer): data in
  // order that does not fit is dropped too, and sent again.
  bool receive_limited = false;
  void* userdata = nullptr;
  ZrtPathMtu mtu;
  ZrtReorderBuffer reorder;
};

struct ZRTSocket : ZrtConnectionCore<ZRTContext> {
  uint16_t seq_nr = 0;  // next to send
  uint16_t ack_nr = 0;  // last received in order
  uint32_t cur_window_packets = 0;
  size_t cur_window = 0;  // bytes in flight
  uint16_t eof_pkt = 0;
  bool got_fin = false;
  bool fast_timeout = false;
  uint16_t fast_resend_seq_nr = 0;
  uint32_t duplicate_ack = 0;
  uint32_t retransmit_count = 0;

  size_t opt_rcvbuf = 0x100000, opt_sndbuf = 0x100000;
  int32_t target_delay = 100000;
  size_t last_rcv_win = 0;
  size_t max_window_user = 255 * kZrtProbeWindow;  // the peer's window
  size_t max_window = 0;                           // congestion window
  bool slow_start = true;
  size_t ssthresh = 0x100000;

  uint32_t rtt = 0, rtt_var = 800, rto = 3000;
  uint32_t retransmit_timeout = 0;
  uint64_t rto_timeout = 0;  // its deadline; 0 when none
  uint64_t last_sent_packet = 0, last_got_packet = 0, zerowindow_time = 0;
  uint64_t last_maxed_out_window = 0, last_rwin_decay = 0, last_measured_delay = 0;

  uint32_t reply_micro = 0;
  ZrtDelayHistory our_hist, their_hist;
  uint32_t average_delay_base = 0;
  int64_t current_delay_sum = 0;
  uint32_t current_delay_samples = 0;
  uint64_t average_sample_time = 0;
  int32_t average_delay = 0, clock_drift = 0, clock_drift_raw = 0;

  ZrtRing<ZrtOutPacket> outbuf;
  int32_t ida = -1;  // index in the context's acknowledgement list
};

// The operations of the socket layer and the network thread.
ZRTSocket* zrt_create_socket(ZRTContext* ctx);
int zrt_connect(ZRTSocket* s, const struct sockaddr* to, uint32_t length);
// Bytes accepted (0 unless connected; fewer than offered once the send
// window fills), -1 for no socket or no data. The vector form takes the
// buffers in order, at most kZrtMaxWriteBuffers of them.
int64_t zrt_write(ZRTSocket* s, const void* bytes, size_t length);
int64_t zrt_writev(ZRTSocket* s, const struct iovec* buffers, size_t count);
void zrt_read_drained(ZRTSocket* s);
// The peer of an accepted connection is authenticated: its receive buffer
// grows to the context's size, and the peer hears of the window.
void zrt_open_receive_buffer(ZRTSocket* s);
void zrt_close(ZRTSocket* s);
int zrt_getpeername(ZRTSocket* s, struct sockaddr* out, uint32_t* length);
int zrt_get_delays(ZRTSocket* s, uint32_t* ours, uint32_t* theirs, uint32_t* age);
int zrt_setsockopt(ZRTSocket* s, int32_t option, int64_t value);
void zrt_set_userdata(ZRTSocket* s, void* userdata);
void* zrt_get_userdata(ZRTSocket* s);
// 1 when the datagram was a zRT version 1 packet (whatever became of it).
int zrt_process_udp(ZRTContext* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* from,
                    uint32_t from_length);
// The start of a datagram this side sent, reported unreachable.
int zrt_process_icmp_error(ZRTContext* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* to,
                           uint32_t to_length);
void zrt_issue_deferred_acks(ZRTContext* ctx);
void zrt_check_timeouts(ZRTContext* ctx);
