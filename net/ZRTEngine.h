// The inside of the zRT version 1 engine, shared by its source files and
// read by its tests: the callback calls, sending, acknowledgements, the
// congestion window and RTT functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ZRTCalls.h"
#include "net/ZRTPacket.h"
#include "net/ZRTSocket.h"

// The callback calls are ZRTCalls.h.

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
