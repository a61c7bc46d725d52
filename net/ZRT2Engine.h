// The inside of the zRT2 engine, shared by its source files and read by its
// tests: callback calls, sending, acknowledgements and reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ZRT2Packet.h"
#include "net/ZRT2Socket.h"
#include "net/ZRTCalls.h"

// Log levels: each is written only while its context switch is on; other
// levels always are.
enum Zrt2LogLevel : int {
  kZrt2LogAlways = 0,
  kZrt2LogNormal = 16,
  kZrt2LogMtu = 17,
  kZrt2LogDebug = 18,
  kZrt2LogReport = 23,
};

// The callback calls are ZRTCalls.h; zRT2 keeps the clock's readings in
// its context.
uint64_t zrt2_now_us(ZRT2Context* ctx);
uint64_t zrt2_now_ms(ZRT2Context* ctx);
void zrt2_log(ZRT2Socket* s, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The receive buffer less what the socket layer holds: the room left for
// packets received out of order.
size_t zrt2_receive_room(ZRT2Socket* s);

// Starts the path-MTU search of a new connection (its ceiling from the
// context, held within 576 and 65,507); its steps are logged at the MTU
// level and each sets the packet delay.
void zrt2_init_path(ZRT2Socket* s);
uint32_t zrt2_payload_size(const ZRT2Socket* s);
// Whether queued and in-flight packets fill the send buffer.
bool zrt2_is_full(const ZRT2Socket* s);
// The packet delay and send buffer after a rate change.
void zrt2_update_packet_delay(ZRT2Socket* s);
// Hands one datagram of the connection to the send callback, counted in its
// statistics; false (nothing sent) while the far end has not shown that it
// receives at its address and the datagram would take what the connection
// sent past kZrt2UnprovenSendFactor times what it received.
bool zrt2_send_datagram(ZRT2Socket* s, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t send_time);
// Whether an acknowledgement number is one of this side's: from the socket's
// `ack_floor` to the last number sent.
bool zrt2_ack_in_range(const ZRT2Socket* s, uint32_t ack);
// Missing packets one report lists at most: what fits one datagram of the
// path, never more than the format allows.
uint32_t zrt2_report_capacity(const ZRT2Socket* s);
// Sends one packet (first send or resend): it enters the in-flight map.
void zrt2_send_packet(ZRT2Socket* s, Zrt2PacketPtr pkt);
// Sends queued packets while the burst grant allows.
void zrt2_flush(ZRT2Socket* s);
// Sends an acknowledgement when one is due (always a plain one when forced).
void zrt2_consider_ack(ZRT2Socket* s, bool forced);
// Delivers buffered packets that became next in order; the end of stream.
void zrt2_deliver_buffered(ZRT2Socket* s);
// One packet on its socket; the payload length taken.
size_t zrt2_process_incoming(ZRT2Socket* s, const Zrt2Header& h, const uint8_t* bytes, size_t length, bool syn);
// An extended acknowledgement (already checked for size).
void zrt2_process_report(ZRT2Socket* s, uint32_t base, const Zrt2Report& report);
// Acknowledges one packet: it leaves the in-flight map.
void zrt2_ack_packet(ZRT2Socket* s, uint32_t seq);
void zrt2_table_insert(ZRT2Socket* s);
void zrt2_destroy_socket(ZRT2Socket* s);
