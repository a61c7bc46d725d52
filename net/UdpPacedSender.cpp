// The paced send thread (see UdpPacedSender.h).
#include "net/UdpPacedSender.h"

#include <cerrno>
#include <chrono>

#include "foundation/qvlog.h"

namespace {

// Errors that say "not now" rather than "never": the datagram is tried on
// a later pass. Any other failure would fail every time.
bool soft_error(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR; }

constexpr auto kPendingWait = std::chrono::milliseconds(1);

}  // namespace

uint64_t paced_clock_us() {
  static const auto origin = std::chrono::steady_clock::now();
  // From one second, as the process clock: zRT2 keeps 0 for "not set".
  return 1000000 +
         static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin).count());
}

UdpPacedSender::UdpPacedSender(SendFn send, void* owner) : send_(send), owner_(owner), clock_(&paced_clock_us) {}

UdpPacedSender::~UdpPacedSender() { stop(); }

bool UdpPacedSender::start() {
  if (thread_.is_started()) return true;
  stopping_.store(false);
  return thread_.start(&UdpPacedSender::thread_main, this);
}

void UdpPacedSender::stop() {
  {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    stopping_.store(true);
    signalled_ = true;
  }
  wake_.notify_one();
  if (thread_.is_started()) thread_.join();
  std::lock_guard<std::mutex> guard(queue_mutex_);
  queued_.clear();
  pending_.clear();
  pending_count_.store(0);
}

void UdpPacedSender::queue(const SockAddr& to, const uint8_t* bytes, size_t length, uint64_t send_time) {
  {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    // Counted before the send thread can see it, so its decrement never
    // comes first and the count never passes below zero.
    pending_count_++;
    queued_.push_back(Record{to, std::vector<uint8_t>(bytes, bytes + length), send_time, 0});
    signalled_ = true;
  }
  wake_.notify_one();
}

size_t UdpPacedSender::waiting() const { return pending_count_.load(); }

void* UdpPacedSender::thread_main(void* self) {
  static_cast<UdpPacedSender*>(self)->loop();
  return nullptr;
}

void UdpPacedSender::loop() {
  while (!stopping_.load()) {
    {
      std::lock_guard<std::mutex> guard(queue_mutex_);
      for (Record& r : queued_) pending_.push_back(std::move(r));
      queued_.clear();
    }
    walk(clock_.load()());
    std::unique_lock<std::mutex> guard(queue_mutex_);
    // With nothing waiting no timer is needed: a queued datagram and stop
    // both signal.
    if (pending_.empty())
      wake_.wait(guard, [&] { return signalled_; });
    else
      wake_.wait_for(guard, kPendingWait, [&] { return signalled_; });
    signalled_ = false;
    wakeups_++;
  }
}

void UdpPacedSender::walk(uint64_t now) {
  for (auto it = pending_.begin(); it != pending_.end() && !stopping_.load();) {
    if (it->send_time > now) {
      ++it;
      continue;
    }
    int error = 0;
    int64_t n = send_(owner_, it->to, it->bytes.data(), it->bytes.size(), &error);
    if (n < 0 && soft_error(error) && ++it->soft_failures < kSoftRetries) {
      // The socket's buffer is full: the rest would fail as well.
      break;
    }
    if (n < 0) {
      // A datagram that cannot leave must not hold back those behind it.
      dropped_++;
      log_debug(0x10, "UDP: paced datagram to %A dropped: %d", &it->to, error);
    } else {
      sent_++;
    }
    it = pending_.erase(it);
    pending_count_--;
  }
}
