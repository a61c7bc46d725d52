// The inside of the zRT version 1 engine, shared by its source files and
// read by its tests: the callback calls, sending, acknowledgements, the
// congestion window and RTT functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ZRTPacket.h"
#include "net/ZRTSocket.h"

// Callbacks. Those that name a closed socket reach nothing of the socket
// layer; the context services (MTU, overhead, clocks, random) and sending
// always answer.
uint64_t zrt_call(ZRTContext* ctx, ZRTSocket* s, uint32_t id, ZrtCallbackArgs* args);
uint64_t zrt_now_ms(ZRTContext* ctx);
uint64_t zrt_now_us(ZRTContext* ctx);
uint32_t zrt_random(ZRTContext* ctx);
uint32_t zrt_udp_mtu(ZRTSocket* s);
uint32_t zrt_udp_overhead(ZRTSocket* s);
void zrt_report_error(ZRTSocket* s, uint32_t code);
void zrt_report_state(ZRTSocket* s, uint32_t state);
void zrt_report_read(ZRTSocket* s, const uint8_t* bytes, size_t length);
void zrt_report_overhead(ZRTSocket* s, uint32_t direction, uint64_t bytes, uint32_t kind);
size_t zrt_read_buffer_size(ZRTSocket* s);
void zrt_send_to(ZRTContext* ctx, const ZRTAddr& to, const uint8_t* bytes, size_t length, uint32_t flags);
// Counts a datagram in the size classes (receive: 0, send: 5).
void zrt_count_datagram(ZRTContext* ctx, size_t length, bool sent);

// Sending and acknowledging.
size_t zrt_rcv_window(ZRTSocket* s);
void zrt_send_packet(ZRTSocket* s, ZrtOutPacket* pkt);
// Sends what is queued and not yet sent (or marked for resend) while the
// window allows; true when the window stopped it.
bool zrt_flush_packets(ZRTSocket* s);
void zrt_send_ack(ZRTSocket* s);
void zrt_send_keep_alive(ZRTSocket* s);
void zrt_schedule_ack(ZRTSocket* s);
void zrt_remove_from_ack_list(ZRTSocket* s);
// Processes one packet on its socket; the payload length taken.
size_t zrt_process_incoming(ZRTSocket* s, const ZrtPacket& p, size_t datagram_length, bool syn);
// Unlinks the socket everywhere and frees it.
void zrt_destroy_socket(ZRTSocket* s);
// Times, windows and the path-MTU search of a connection being set up.
void zrt_init_socket(ZRTSocket* s);
// Enters the socket under {address, receive id}.
void zrt_table_insert(ZRTSocket* s);

// Congestion control and RTT.
size_t zrt_packet_size(const ZRTSocket* s);
// Whether `bytes` more (-1 or more than a packet: one packet) would overrun
// the send window; notes the time the window was last full.
bool zrt_is_full(ZRTSocket* s, int64_t bytes = -1);
// 0 acknowledged, 1 already acknowledged (or never queued), 2 not sent yet.
int zrt_ack_packet(ZRTSocket* s, uint16_t seq);
size_t zrt_selective_ack_bytes(ZRTSocket* s, uint16_t base, const uint8_t* mask, size_t len, uint64_t* min_rtt);
void zrt_selective_ack(ZRTSocket* s, uint16_t base, const uint8_t* mask, size_t len);
void zrt_apply_ccontrol(ZRTSocket* s, size_t bytes_acked, uint32_t actual_delay, uint64_t min_rtt);
void zrt_maybe_decay_win(ZRTSocket* s);
// The window on a retransmission timeout that is not charged to a probe.
void zrt_timeout_window(ZRTSocket* s);
