// The recording side of the profiler: timed samples of the core's busy loops
// and I/O, taken on any thread and queued while "profiler_enabled" is on and a
// writer runs (the writer thread that empties the queue into "profiler.dat"
// is core/ProfilerWriter.h). Taking a sample is one flag test while off.
//
// Callers wrap the operation they measure:
//
//   ProfilerScope sample(kProfileFileRead);   // nothing happens when off
//   ... read ...
//   sample.set_value(bytes_read);             // recorded when it goes
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Categories that the callers use; the profiler gives them no meaning.
enum ProfileCategory : int32_t {
  kProfileUdpSocketManager = 1,
  kProfileSocketReceive = 2,
  kProfileSocketSend = 3,
  kProfileRelayIn = 4,
  kProfileRelayOut = 5,
  kProfileFileRead = 6,
  kProfileFileWrite = 7,
  kProfilePeerIncoming = 9,  // also piece picking and memory-pool allocation
  kProfileDiskJob = 11,
  kProfilePeerWork1 = 12,
  kProfilePeerWork2 = 13,
  kProfilePeerWork3 = 14,
  kProfileNetworkTurn = 15,
  kProfileSyncTurn = 16,
  kProfileZrtStats = 21,  // a text sample
};

// One sample. Times are the monotonic clock in microseconds.
class ProfilerMessage {
 public:
  ProfilerMessage(int32_t category, const void* text, size_t text_length);
  virtual ~ProfilerMessage();
  ProfilerMessage(const ProfilerMessage&) = delete;
  ProfilerMessage& operator=(const ProfilerMessage&) = delete;

  // Writes the sample's line into at most `capacity` bytes and returns the
  // bytes written (no NUL counted). A plain sample that does not fit is cut
  // short; a text sample that does not fit whole writes nothing.
  virtual size_t Format(char* buffer, size_t capacity) const;

  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t value = 0;
  int32_t category = 0;
  uint32_t kind = 0;  // 0 plain, 1 with text
  char* text = nullptr;
  size_t text_length = 0;
};
using ProfilerMessagePtr = std::shared_ptr<ProfilerMessage>;

// The handle of a sample in progress; empty while profiling is off.
struct ProfilerSample {
  ProfilerMessagePtr message;
  explicit operator bool() const { return message != nullptr; }
};

// The sample queue and the switch. Every member is static: samples are taken
// by threads that may outlive other statics, so the queue is never destroyed.
class Profiler {
 public:
  // Follows the "profiler_enabled" setting (the settings call it on every
  // load and change).
  static void SetEnabled(bool on);
  static bool IsEnabled() { return enabled_.load(std::memory_order_relaxed); }

  // An empty handle while profiling is off; else a new sample starting now.
  static ProfilerSample BeginSample(int32_t category);
  // The same carrying a copy of the bytes, written after the numbers.
  static ProfilerSample BeginSample(int32_t category, const void* bytes, size_t length);
  // Ends the sample with its value and queues it for the writer. Nothing for
  // an empty handle, while profiling is off, or while no writer runs (so the
  // queue never grows without a reader). The handle is emptied.
  static void EndSample(ProfilerSample& sample, uint64_t value);

  // The writer's side: from OpenQueue (an empty queue) to CloseQueue (the
  // queue dropped) ended samples are kept; TakeQueue hands them over.
  static void OpenQueue();
  static void CloseQueue();
  static std::vector<ProfilerMessagePtr> TakeQueue();

 private:
  static std::atomic<bool> enabled_;
};

// A sample over a scope: begun at construction, ended with the value set
// (0 by default) when the scope ends. Costs one flag test when off.
class ProfilerScope {
 public:
  explicit ProfilerScope(int32_t category) {
    if (Profiler::IsEnabled()) sample_ = Profiler::BeginSample(category);
  }
  ~ProfilerScope() {
    if (sample_) Profiler::EndSample(sample_, value_);
  }
  ProfilerScope(const ProfilerScope&) = delete;
  ProfilerScope& operator=(const ProfilerScope&) = delete;
  void set_value(uint64_t value) { value_ = value; }

 private:
  ProfilerSample sample_;
  uint64_t value_ = 0;
};
