// Timed samples of the core's busy loops and I/O, written by a background
// thread to "profiler.dat" in the storage folder while "profiler_enabled" is
// on. Taking a sample is one flag test while profiling is off.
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

#include "core/AlertableThread.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

class SyncHandle;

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

// Turns ended samples into the lines of "profiler.dat": a buffer that is
// written out when more than 2 MiB are filled, and the rotation of the file
// to "profiler.dat.old" every 601 seconds. Used by the profiler's thread
// only (and by tests directly).
class ProfilerWriter {
 public:
  static constexpr size_t kBufferSize = 0x202800;  // 2 MiB + 10 KiB
  static constexpr size_t kFlushAbove = 0x200000;
  static constexpr int64_t kRotateSeconds = 601;

  // `path`: the output file; `now`: the seconds clock at which rotation
  // counting starts.
  ProfilerWriter(const char* path, int64_t now);
  ~ProfilerWriter();
  ProfilerWriter(const ProfilerWriter&) = delete;
  ProfilerWriter& operator=(const ProfilerWriter&) = delete;

  // Opens a fresh output file (any old one is deleted) and puts a time line
  // of `now` into the buffer. A file that cannot be opened is logged; the
  // buffer then keeps filling until it is full.
  void Open(int64_t now);
  // Formats the samples into the buffer, writing it out whenever more than
  // 2 MiB are filled.
  void Write(const std::vector<ProfilerMessagePtr>& samples);
  // Rotates when at least 601 seconds passed since the last rotation.
  void RotateIfDue(int64_t now);
  // Writes the filled bytes when the file is open; else keeps them.
  void Flush();
  // Flush, a time line of `now`, and (when the file is open) the current
  // file moved to "<path>.old" and a fresh one opened.
  void Rotate(int64_t now);

  size_t used() const { return used_; }
  bool is_open() const;

 private:
  void PutTimeLine(int64_t now);

  qstring path_;
  std::shared_ptr<SyncHandle> handle_;
  char* buffer_ = nullptr;
  size_t used_ = 0;
  int64_t last_rotation_ = 0;
};

class Profiler : public AlertableThread {
 public:
  // The process's profiler, created on first use; it lives until the
  // process ends.
  static Profiler* Instance();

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

  // Starts the writer on `handle` (the sync manager keeps the Thread); it
  // writes to "profiler.dat" of the storage folder.
  bool Start(Thread* handle) override;
  // Stops the writer; the samples queued so far are written first.
  void Stop(Thread* handle) override;
  // The writer's body.
  int Run() override;

  // Tests: the file the next Start writes to (null: the storage folder's).
  void SetPathForTest(const char* path);

 private:
  Profiler() = default;
  void Enqueue(ProfilerMessagePtr message);
  std::vector<ProfilerMessagePtr> TakeQueue();

  static std::atomic<bool> enabled_;
  std::atomic<bool> writer_running_{false};
  RecursiveMutex queue_mutex_;
  std::vector<ProfilerMessagePtr> queue_;
  qstring path_override_;
  qstring path_;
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
