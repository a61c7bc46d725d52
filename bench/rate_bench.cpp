// A loopback transfer under a bandwidth channel limited to 1 MB/s: the
// sending connection keeps 16 KiB messages queued, the network loop runs on
// the benchmark's thread in real time, and after a warm-up (the first burst
// before any limit applies, and the debt it leaves) the bytes that arrive in
// a measured window give the achieved rate. Reported: bytes per second and
// its ratio to the limit (the sharing aims at 1.0 within 10 %).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkThread.h"
#include "net/TcpSocket.h"
#include "net/network.h"

namespace {

constexpr int64_t kLimit = 1000000;  // bytes per second
constexpr size_t kMessage = 16384;
constexpr uint64_t kKeepQueued = 256 * 1024;

class Sink : public TcpSocket {
 public:
  Sink() { set_detection_mode(DETECT_UNKNOWN); }
  bool on_data() override {
    uint64_t n = consumable();
    if (!n) return false;
    read_bytes(static_cast<size_t>(n));
    received += n;
    return true;
  }
  uint64_t received = 0;
};

class Source : public TcpSocket {
 public:
  Source() { set_detection_mode(DETECT_UNKNOWN); }
  bool on_data() override { return false; }
};

class Listener : public Socket {
 public:
  bool open() {
    NetworkLock lock;
    if (!listen_on(SockAddr::from_ip4(0x7F000001, 0))) return false;
    set_interest(true, false);
    return true;
  }
  SockAddr address() const { return SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(listening_port())); }
  void on_event(uint32_t) override { mark_dirty(); }
  uint32_t get_event_mask() override { return kEvRead; }
  bool process() override {
    int fd;
    while ((fd = accept(nullptr)) >= 0) {
      sink = new Sink;
      sink->attach(fd);
    }
    clear_flags(kSockDirty);
    set_interest(true, false);
    return false;
  }
  Sink* sink = nullptr;
};

// Turns the loop for `ms` of real time, keeping the source's queue full;
// the bytes the sink received meanwhile.
uint64_t run_for(NetworkLoopClock& loop, Listener& listener, Source* source, const std::string& message, uint64_t ms) {
  uint64_t start_bytes;
  {
    NetworkLock lock;
    start_bytes = listener.sink ? listener.sink->received : 0;
  }
  uint64_t start = get_milliseconds();
  while (get_milliseconds() - start < ms) {
    {
      NetworkLock lock;
      while (source->send_queued() < kKeepQueued) source->write(message.data(), message.size());
    }
    network_loop_turn(&loop, 10);
  }
  NetworkLock lock;
  return (listener.sink ? listener.sink->received : 0) - start_bytes;
}

void BM_LoopbackTransferUnder1MBps(benchmark::State& state) {
  network_init();
  Listener listener;
  if (!listener.open()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  auto channel = std::make_unique<BandwidthChannel>();
  Source* source = new Source;
  {
    NetworkLock lock;
    channel->send_limit = kLimit;
    channel->link();
    source->rate().send_weight = 100;
    source->rate().add_channel(channel.get());
    source->connect(listener.address());
  }
  const std::string message(kMessage, 'r');
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);

  const uint64_t window_ms = static_cast<uint64_t>(state.range(0));
  double rate = 0;
  for (auto _ : state) {
    run_for(loop, listener, source, message, 6000);  // warm-up
    uint64_t start = get_milliseconds();
    uint64_t bytes = run_for(loop, listener, source, message, window_ms);
    rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(get_milliseconds() - start);
    state.SetIterationTime(static_cast<double>(get_milliseconds() - start) / 1000.0);
  }
  state.counters["bytes_per_s"] = rate;
  state.counters["ratio_to_limit"] = rate / static_cast<double>(kLimit);
  state.counters["within_10pct"] = (rate > kLimit * 0.9 && rate < kLimit * 1.1) ? 1 : 0;

  NetworkLock lock;
  source->rate().remove_all_channels();
  source->disconnect();
  if (listener.sink) listener.sink->disconnect();
  channel->unlink();
}
BENCHMARK(BM_LoopbackTransferUnder1MBps)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
