// Loopback throughput of the network layer against a plain epoll echo
// written here: one framed connection carrying 1 MiB messages, and 1,000
// connections each carrying small messages one at a time. In both the client
// sends framed messages to an echo server and counts the echoed messages;
// the network layer's side runs its loop on the benchmark's thread.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/NetworkThread.h"
#include "net/SyncSocket.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "tests/net/net_support.h"

namespace {

// Each big iteration moves kBigBatch × 1 MiB = 16 MiB one way, which is what SetBytesProcessed
// reports.
constexpr size_t kBigMessage = 1 << 20;
constexpr int kBigBatch = 16;
constexpr size_t kSmallMessage = 64;

// A 4-byte big-endian body length followed by the body. For example, 1 << 20 gives the header
// bytes 00 10 00 00. The plain client parses this same header.
std::string frame(size_t body) {
  std::string s(4 + body, 'm');
  s[0] = static_cast<char>(body >> 24);
  s[1] = static_cast<char>(body >> 16);
  s[2] = static_cast<char>(body >> 8);
  s[3] = static_cast<char>(body);
  return s;
}

// ---------------------------------------------------------------------------
// The network layer

// The tests' listener, echo and framed client (tests/net/net_support.h).
using nettest::Echo;
using nettest::Framed;
using nettest::Listener;

// The network layer's side runs no thread of its own. Every connect, send and echo advances only
// through turn(), on the benchmark's thread.
struct Ours {
  Listener listener{[] { return new Echo; }};
  std::vector<Framed*> clients;
  NetworkLoopClock clock;

  explicit Ours(int connections) {
    network_init();
    listener.open();
    network_loop_clock_start(&clock);
    // A few at a time: the listening backlog is 10.
    for (int i = 0; i < connections; i += 8) {
      // Connects in groups of 8, then turns until every client made so far is connected. The turns
      // stop after 10,000 even if some are not connected.
      for (int k = i; k < connections && k < i + 8; k++) {
        auto* c = new Framed;
        c->keep_bodies = false;
        c->Connect(listener.address(), kTransportTcp);
        clients.push_back(c);
      }
      for (int spins = 0; spins < 10000; spins++) {
        bool all = true;
        for (Framed* c : clients) all = all && c->state() == kTcpConnected;
        if (all) break;
        turn();
      }
    }
  }
  // The 20 turns give the loop a chance to carry out the closes before the object goes away.
  ~Ours() {
    for (Framed* c : clients) c->Close();
    for (int i = 0; i < 20; i++) turn();
  }
  void turn() { network_loop_turn(&clock, 1); }
};

void BM_Net_OneFramedConnection_1MiB(benchmark::State& state) {
  Ours net(1);
  Framed* c = net.clients[0];
  std::string body(kBigMessage, 'b');
  for (auto _ : state) {
    // The target is counted from the echoes received so far, because the client's count carries
    // across iterations.
    int64_t target = c->received + kBigBatch;
    int sent = 0;
    while (c->received < target) {
      // Keep about two messages queued.
      while (sent < kBigBatch && c->send_queued() < 2 * kBigMessage) {
        c->SendMessage(body.data(), body.size());
        sent++;
      }
      net.turn();
    }
  }
  state.SetBytesProcessed(state.iterations() * kBigBatch * static_cast<int64_t>(kBigMessage));
}
BENCHMARK(BM_Net_OneFramedConnection_1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Net_ThousandConnections_SmallMessages(benchmark::State& state) {
  Ours net(1000);
  std::string body(kSmallMessage, 's');
  int64_t round = 0;
  for (auto _ : state) {
    // Every client sends one message per iteration, so after round k each must have k echoes in
    // total.
    round++;
    for (Framed* c : net.clients) c->SendMessage(body.data(), body.size());
    for (;;) {
      net.turn();
      bool all = true;
      for (Framed* c : net.clients) all = all && c->received >= round;
      if (all) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Net_ThousandConnections_SmallMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A plain epoll echo: non-blocking sockets, a 64 KiB read buffer, output
// buffered in a string; the client side parses frames.

struct PlainConn {
  // Registered with epoll through its pointer. Accepted server-side sockets have client false.
  int fd = -1;
  bool client = false;
  std::string out;
  // out_pos marks how far out has been sent. The unsent tail waits for EPOLLOUT.
  size_t out_pos = 0;
  std::string in;  // client: bytes of an incomplete frame
  int64_t received = 0;
};

// The listener is registered with a null pointer, which is how turn() tells it apart from
// connections.
struct Plain {
  int ep = epoll_create1(0);
  int listen_fd = -1;
  std::vector<std::unique_ptr<PlainConn>> conns;
  std::vector<PlainConn*> clients;
  char buf[65536];

  explicit Plain(int connections) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd, 1024);
    socklen_t len = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    // Each non-blocking connect is followed by turns until conns holds twice as many entries as
    // clients. That means every client's server side has been accepted, one client at a time.
    for (int i = 0; i < connections; i++) {
      auto c = std::make_unique<PlainConn>();
      c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      c->client = true;
      connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      add(c.get());
      clients.push_back(c.get());
      conns.push_back(std::move(c));
      while (conns.size() < clients.size() * 2) turn();
    }
  }
  ~Plain() {
    for (auto& c : conns) close(c->fd);
    close(listen_fd);
    close(ep);
  }
  void add(PlainConn* c) {
    epoll_event ev = {};
    // The sockets are edge-triggered, so readable() and flush() keep going until recv or send
    // returns nothing more. Otherwise no further event would arrive for the bytes left behind.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  // Stops at the first send that returns 0 or less, for example when the socket would block, and
  // leaves the rest for EPOLLOUT. Once everything is sent, out is emptied so it does not grow.
  void flush(PlainConn* c) {
    while (c->out_pos < c->out.size()) {
      ssize_t n = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL);
      if (n <= 0) break;
      c->out_pos += static_cast<size_t>(n);
    }
    if (c->out_pos == c->out.size()) {
      c->out.clear();
      c->out_pos = 0;
    }
  }
  void send_message(PlainConn* c, const std::string& framed) {
    c->out += framed;
    flush(c);
  }
  // A server side echoes what it reads. A client counts complete frames and keeps the remainder.
  // For example, 4 + 64 + 10 bytes gives one frame counted, at = 68, and 10 bytes kept.
  void readable(PlainConn* c) {
    for (;;) {
      ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!c->client) {
        c->out.append(buf, static_cast<size_t>(n));
        flush(c);
        continue;
      }
      c->in.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      while (c->in.size() - at >= 4) {
        const auto* p = reinterpret_cast<const uint8_t*>(c->in.data() + at);
        size_t body = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        // The body is still incomplete, so the frame stays in `in` until more bytes arrive.
        if (c->in.size() - at - 4 < body) break;
        at += 4 + body;
        c->received++;
      }
      c->in.erase(0, at);
    }
  }
  void turn() {
    epoll_event evs[512];
    // Waits at most 1 ms and handles up to 512 events per turn.
    int n = epoll_wait(ep, evs, 512, 1);
    for (int i = 0; i < n; i++) {
      auto* c = static_cast<PlainConn*>(evs[i].data.ptr);
      if (!c) {
        int fd;
        while ((fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          auto s = std::make_unique<PlainConn>();
          s->fd = fd;
          add(s.get());
          conns.push_back(std::move(s));
        }
        continue;
      }
      if (evs[i].events & EPOLLIN) readable(c);
      if (evs[i].events & EPOLLOUT) flush(c);
    }
  }
};

void BM_PlainEpoll_OneFramedConnection_1MiB(benchmark::State& state) {
  Plain net(1);
  PlainConn* c = net.clients[0];
  std::string framed = frame(kBigMessage);
  for (auto _ : state) {
    int64_t target = c->received + kBigBatch;
    int sent = 0;
    while (c->received < target) {
      // Applies the same 2 MiB cap as the network layer's run, here measured as the unsent bytes
      // still in out.
      while (sent < kBigBatch && c->out.size() - c->out_pos < 2 * kBigMessage) {
        net.send_message(c, framed);
        sent++;
      }
      net.turn();
    }
  }
  state.SetBytesProcessed(state.iterations() * kBigBatch * static_cast<int64_t>(kBigMessage));
}
BENCHMARK(BM_PlainEpoll_OneFramedConnection_1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainEpoll_ThousandConnections_SmallMessages(benchmark::State& state) {
  Plain net(1000);
  std::string framed = frame(kSmallMessage);
  int64_t round = 0;
  for (auto _ : state) {
    round++;
    for (PlainConn* c : net.clients) net.send_message(c, framed);
    for (;;) {
      net.turn();
      bool all = true;
      for (PlainConn* c : net.clients) all = all && c->received >= round;
      if (all) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PlainEpoll_ThousandConnections_SmallMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
