// The carrier of a `TcpSocket` whose connection is zRT or zRT2, for both
// engines alike: the socket keeps its queues and protocol; the carrier hands
// its queued bytes to the engine in place and the engine's callbacks reach
// the socket (received bytes, state changes, errors, bytes on the wire for
// its rate record). Each engine's transport names what differs in one
// `ZrtEngine` (its types, kind and calls); the transport table's parts both
// share (connect, the datagrams of the peer port) are here too. Network
// thread, network lock.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "net/TcpSocket.h"
#include "net/Transports.h"
#include "net/VirtualSocket.h"
#include "net/ZRTContext.h"
#include "net/ZRTSocket.h"
#include "net/network.h"

struct ZRTAddr;

// A state change of the engines (kZrtStateConnected, kZrtStateWritable,
// kZrtStateEof, kZrtStateDestroying).
void zrt_carrier_state(TcpSocket* socket, uint32_t state);
// Bytes sent (direction 1) or received (0), overhead included.
void zrt_carrier_overhead(TcpSocket* socket, uint32_t direction, uint64_t bytes);
SockAddr zrt_carrier_address(const ZRTAddr& addr);
// Hands what the socket has queued to `write` (the engine's vector write)
// while it takes it; clears the socket's writable flag when the engine is
// full (it says when it has room again).
void zrt_carrier_send(TcpSocket* socket, void* zrt, int64_t (*write)(void* zrt, const struct iovec*, size_t));

// An engine as the carrier knows it: its socket and context types, its
// transport kind, the process's context, and its calls (the read-drained
// call does nothing for an engine without a receive window).
template <class S, class C, int32_t Kind, C* (*Ctx)(), S* (*Create)(C*), int (*Connect)(S*, const sockaddr*, uint32_t),
          int (*Process)(C*, const uint8_t*, size_t, const sockaddr*, uint32_t),
          int64_t (*Writev)(S*, const struct iovec*, size_t), void (*ReadDrained)(S*), void (*OpenReceive)(S*),
          void (*Close)(S*), void (*SetUserdata)(S*, void*), void* (*GetUserdata)(S*),
          void (*SetCallback)(C*, uint32_t, ZrtCallback), int32_t (*ErrorOf)(uint32_t)>
struct ZrtEngine {
  using Socket = S;
  using Context = C;
  static constexpr int32_t kKind = Kind;
  static Context* context() { return Ctx(); }
  static Socket* create_socket(Context* ctx) { return Create(ctx); }
  static int connect(Socket* s, const sockaddr* to, uint32_t len) { return Connect(s, to, len); }
  static int process_udp(Context* ctx, const uint8_t* b, size_t n, const sockaddr* from, uint32_t len) {
    return Process(ctx, b, n, from, len);
  }
  static int64_t writev(Socket* s, const struct iovec* b, size_t n) { return Writev(s, b, n); }
  static void read_drained(Socket* s) { ReadDrained(s); }
  static void open_receive(Socket* s) { OpenReceive(s); }
  static void close(Socket* s) { Close(s); }
  static void set_userdata(Socket* s, void* u) { SetUserdata(s, u); }
  static void* get_userdata(Socket* s) { return GetUserdata(s); }
  static void set_callback(Context* ctx, uint32_t id, ZrtCallback f) { SetCallback(ctx, id, f); }
  static int32_t error_of(uint32_t code) { return ErrorOf(code); }
};

template <class E>
class ZrtCarrierOf : public VirtualSocket {
 public:
  using Socket = typename E::Socket;
  ZrtCarrierOf(TcpSocket* socket, Socket* zrt) : VirtualSocket(socket), zrt_(zrt) { E::set_userdata(zrt_, this); }
  ~ZrtCarrierOf() override {
    // Unlinked first: what closing sends reaches no part of this socket.
    if (!zrt_) return;
    E::set_userdata(zrt_, nullptr);
    E::close(zrt_);
  }
  Socket* zrt() const { return zrt_; }
  void forget() { zrt_ = nullptr; }

  void SendPending() override {
    if (zrt_) zrt_carrier_send(socket(), zrt_, &write);
  }
  void Consumed() override {
    if (zrt_) E::read_drained(zrt_);
  }
  void PeerAuthenticated() override {
    if (zrt_) E::open_receive(zrt_);
  }
  SockAddr GetRemoteAddr() const override { return zrt_ ? zrt_carrier_address(zrt_->addr) : SockAddr::any(); }
  const char* GetTransportName() const override { return zrt_ ? transport_name(E::kKind) : "None"; }

  // The engine's callbacks that reach the socket, set on its context.
  static void install_callbacks(typename E::Context* ctx) {
    E::set_callback(ctx, kZrtOnAccept, on_accept);
    E::set_callback(ctx, kZrtOnRead, on_read);
    E::set_callback(ctx, kZrtGetReadBufferSize, on_read_buffer_size);
    E::set_callback(ctx, kZrtOnStateChange, on_state);
    E::set_callback(ctx, kZrtOnError, on_error);
    E::set_callback(ctx, kZrtOnOverhead, on_overhead);
  }

  // The transport table's parts: a socket connecting to `to` (a sockaddr
  // of the family its datagrams leave through) gets its carrier; a
  // datagram of the peer port is offered to the engine.
  static bool connect(TcpSocket* socket, const SockAddr& to) {
    Socket* zrt = E::create_socket(E::context());
    if (!zrt) return false;
    socket->set_connecting_carrier(std::make_unique<ZrtCarrierOf>(socket, zrt));
    struct sockaddr_storage ss;
    uint32_t len = to.to_sockaddr(&ss);
    return E::connect(zrt, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
  }
  static bool take_datagram(const SockAddr& from, const uint8_t* bytes, size_t length) {
    struct sockaddr_storage ss;
    uint32_t len = (from.is_v4() ? from.to_v4() : from).to_sockaddr(&ss);
    return E::process_udp(E::context(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len) == 1;
  }

 private:
  static int64_t write(void* zrt, const struct iovec* buffers, size_t count) {
    return E::writev(static_cast<Socket*>(zrt), buffers, count);
  }
  static ZrtCarrierOf* carrier_of(ZrtCallbackArgs* a) {
    auto* s = static_cast<Socket*>(a->socket);
    return s ? static_cast<ZrtCarrierOf*>(E::get_userdata(s)) : nullptr;
  }
  static TcpSocket* socket_of(ZrtCallbackArgs* a) {
    ZrtCarrierOf* c = carrier_of(a);
    return c ? c->socket() : nullptr;
  }
  static uint64_t on_accept(ZrtCallbackArgs* a) {
    auto* zrt = static_cast<Socket*>(a->socket);
    auto accept = transport_calls(E::kKind).accept_carried;
    if (!accept) {
      E::close(zrt);
      return 0;
    }
    // The request layer makes the socket; the carrier points at it then.
    accept(std::make_unique<ZrtCarrierOf>(nullptr, zrt), SockAddr::from_sockaddr(a->address));
    return 0;
  }
  static uint64_t on_read(ZrtCallbackArgs* a) {
    if (TcpSocket* s = socket_of(a)) s->push_received(a->buf, static_cast<size_t>(a->length), true);
    return 0;
  }
  static uint64_t on_read_buffer_size(ZrtCallbackArgs* a) {
    TcpSocket* s = socket_of(a);
    return s ? s->received_size() : 0;
  }
  static uint64_t on_state(ZrtCallbackArgs* a) {
    ZrtCarrierOf* c = carrier_of(a);
    if (!c || !c->socket()) return 0;
    if (a->state == kZrtStateDestroying) c->forget();
    zrt_carrier_state(c->socket(), a->state);
    return 0;
  }
  static uint64_t on_error(ZrtCallbackArgs* a) {
    if (TcpSocket* s = socket_of(a)) {
      s->on_error(E::error_of(a->error_code), true);
      network_request_turn();
    }
    return 0;
  }
  static uint64_t on_overhead(ZrtCallbackArgs* a) {
    if (TcpSocket* s = socket_of(a)) zrt_carrier_overhead(s, a->direction, a->length);
    return 0;
  }

  Socket* zrt_;
};
