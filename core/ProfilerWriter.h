// The writing side of the profiler: the thread that takes the ended samples
// from the profiler's queue (foundation/Profiler.h) and appends them to
// "profiler.dat" in the storage folder, rotating the file every 601 seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Profiler.h"
#include "foundation/templates.h"
#include "runtime/AlertableThread.h"

class SyncHandle;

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
  // Creates the file afresh (owner only); false when it cannot be opened.
  bool OpenNew();
  void PutTimeLine(int64_t now);

  qstring path_;
  std::shared_ptr<SyncHandle> handle_;
  char* buffer_ = nullptr;
  size_t used_ = 0;
  int64_t last_rotation_ = 0;
};

// The writer thread: started and stopped by the sync manager while
// "profiler_enabled" is on, it empties the profiler's queue into
// "profiler.dat" of the storage folder every two seconds and at its stop.
class ProfilerThread : public AlertableThread {
 public:
  // The process's writer, created on first use; it lives until the process
  // ends.
  static ProfilerThread* Instance();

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
  ProfilerThread() = default;

  qstring path_override_;
  qstring path_;
};
