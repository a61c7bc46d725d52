// The profiler: samples taken on any thread, queued when they end, and the
// writer thread that appends them to "profiler.dat" and rotates the file.
#include "core/Profiler.h"

#include <cstdlib>
#include <cstring>

#include "core/gui/settings.h"
#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "transfer/SyncHandle.h"

// Off until SetEnabled(true), so samples begun earlier are empty handles.
std::atomic<bool> Profiler::enabled_{false};

// ---------------------------------------------------------------------------
// ProfilerMessage

ProfilerMessage::ProfilerMessage(int32_t category_, const void* bytes, size_t length)
    : category(category_) {
  if (bytes) {
    kind = 1;
    // A zero length still allocates one byte, so an empty text keeps the sample at kind 1 and its
    // line ends right after the numbers.
    text = static_cast<char*>(malloc(length ? length : 1));
    if (text) {
      memcpy(text, bytes, length);
      text_length = length;
    }
  }
}

ProfilerMessage::~ProfilerMessage() { free(text); }

size_t ProfilerMessage::Format(char* buffer, size_t capacity) const {
  if (capacity == 0) return 0;
  if (kind == 0) {
    // A plain line, e.g. start 10, end 25, value 4096, category 6 gives "10 25 4096 6\r\n".
    return static_cast<size_t>(
        format_buf(buffer, capacity, "%Lu %Lu %Lu %d\r\n", start, end, value, category));
  }
  if (kind != 1) return 0;
  int head = format_buf(buffer, capacity, "%Lu %Lu %Lu %d ", start, end, value, category);
  size_t n = static_cast<size_t>(head);
  // A line without its end would run into the next sample: all or nothing.
  if (n + 1 >= capacity || text_length + 2 > capacity - n) {
    buffer[0] = '\0';
    return 0;
  }
  // No NUL is appended; the count returned covers only the head, the text and "\r\n".
  memcpy(buffer + n, text, text_length);
  n += text_length;
  buffer[n++] = '\r';
  buffer[n++] = '\n';
  return n;
}

// ---------------------------------------------------------------------------
// ProfilerWriter

ProfilerWriter::ProfilerWriter(const char* path, int64_t now)
    : path_(path ? path : ""), last_rotation_(now) {
  buffer_ = static_cast<char*>(malloc(kBufferSize));
  qv_assert(buffer_ != nullptr);
}

ProfilerWriter::~ProfilerWriter() {
  if (handle_) handle_->Close();
  free(buffer_);
}

bool ProfilerWriter::is_open() const { return handle_ && handle_->IsOpen(); }

void ProfilerWriter::PutTimeLine(int64_t now) {
  if (!buffer_ || used_ >= kBufferSize) return;
  used_ += static_cast<size_t>(
      format_buf(buffer_ + used_, kBufferSize - used_, "%Lu\r\n", static_cast<uint64_t>(now)));
}

void ProfilerWriter::Open(int64_t now) {
  handle_ = SyncHandle::Create(path_, HANDLE_FILE);
  // A failed open is only logged. is_open() then stays false, so Flush keeps the bytes and the
  // buffer fills until samples are dropped.
  if (!handle_->Open(OPEN_CREATE_NEW)) {
    log_error("Profiler: can't open %s: error %d", path_.c_str(), handle_->GetError());
  }
  PutTimeLine(now);
}

void ProfilerWriter::Write(const std::vector<ProfilerMessagePtr>& samples) {
  if (!buffer_) return;
  for (const ProfilerMessagePtr& m : samples) {
    // The 10 KiB above kFlushAbove lets a line started just under 2 MiB still fit whole before the
    // flush. Once used_ reaches kBufferSize, samples are skipped.
    if (used_ < kBufferSize) used_ += m->Format(buffer_ + used_, kBufferSize - used_);
    if (used_ > kFlushAbove) Flush();
  }
}

void ProfilerWriter::Flush() {
  if (!is_open() || used_ == 0) return;
  int64_t written = handle_->Write(buffer_, used_);
  if (written != static_cast<int64_t>(used_))
    log_error("Profiler: write to %s failed: error %d", path_.c_str(), handle_->GetError());
  // used_ goes to zero even after a short write, so those bytes are not written again.
  used_ = 0;
}

void ProfilerWriter::RotateIfDue(int64_t now) {
  // Example: last rotation at 1000, now 1601 rotates; now 1600 does not.
  if (now - last_rotation_ >= kRotateSeconds) Rotate(now);
}

void ProfilerWriter::Rotate(int64_t now) {
  // The old file gets everything buffered first. The time line then goes into the buffer and so
  // opens the new file.
  Flush();
  PutTimeLine(now);
  if (is_open()) {
    handle_->Close();
    qstring old = path_;
    old += ".old";
    if (!move_file(path_.c_str(), old.c_str()))
      log_error("Profiler: can't move %s to %s: error %d", path_.c_str(), old.c_str(),
                last_error());
    handle_ = SyncHandle::Create(path_, HANDLE_FILE);
    if (!handle_->Open(OPEN_CREATE_NEW))
      log_error("Profiler: can't open %s: error %d", path_.c_str(), handle_->GetError());
  }
  // The clock restarts even when no file was open; a writer whose file never opened does not try
  // to open one here.
  last_rotation_ = now;
}

// ---------------------------------------------------------------------------
// Profiler

Profiler* Profiler::Instance() {
  // Never destroyed: samples may be taken by threads that outlive statics.
  static Profiler* instance = new Profiler();
  return instance;
}

void Profiler::SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

ProfilerSample Profiler::BeginSample(int32_t category) {
  ProfilerSample s;
  if (!IsEnabled()) return s;
  s.message = std::make_shared<ProfilerMessage>(category, nullptr, 0);
  s.message->start = get_microseconds64();
  return s;
}

ProfilerSample Profiler::BeginSample(int32_t category, const void* bytes, size_t length) {
  ProfilerSample s;
  if (!IsEnabled()) return s;
  // A null pointer becomes an empty string, so the sample stays a text sample.
  s.message = std::make_shared<ProfilerMessage>(category, bytes ? bytes : "", length);
  s.message->start = get_microseconds64();
  return s;
}

void Profiler::EndSample(ProfilerSample& sample, uint64_t value) {
  // Moving the pointer out empties the caller's handle on every path, the early return included.
  ProfilerMessagePtr m = std::move(sample.message);
  // Profiling turned off between begin and end drops the sample.
  if (!m || !IsEnabled()) return;
  m->value = value;
  m->end = get_microseconds64();
  Instance()->Enqueue(std::move(m));
}

void Profiler::Enqueue(ProfilerMessagePtr message) {
  ScopedLock lock(queue_mutex_);
  // The test and the push share the lock with Stop's clear, so nothing is queued once the writer
  // is gone.
  if (!writer_running_.load(std::memory_order_relaxed)) return;
  queue_.push_back(std::move(message));
}

std::vector<ProfilerMessagePtr> Profiler::TakeQueue() {
  std::vector<ProfilerMessagePtr> taken;
  ScopedLock lock(queue_mutex_);
  // The swap takes the whole queue under the lock; formatting happens outside it.
  taken.swap(queue_);
  return taken;
}

void Profiler::SetPathForTest(const char* path) { path_override_ = path ? path : ""; }

bool Profiler::Start(Thread* handle) {
  if (handle->running.load()) return true;
  if (!path_override_.empty()) {
    path_ = path_override_;
  } else {
    // The returned buffer is released with free; a null result leaves the path empty.
    char* p = GetStorageFileRealPath("profiler.dat");
    path_ = p ? p : "";
    free(p);
  }
  stop_.store(false, std::memory_order_release);
  {
    ScopedLock lock(queue_mutex_);
    queue_.clear();
    // Set before the thread starts so that samples ending at once are queued; a failed start
    // resets it below.
    writer_running_.store(true);
  }
  if (AlertableThread::Start(handle)) return true;
  ScopedLock lock(queue_mutex_);
  writer_running_.store(false);
  return false;
}

void Profiler::Stop(Thread* handle) {
  // The thread is stopped before the queue closes; anything queued after Run's last TakeQueue is
  // cleared here.
  AlertableThread::Stop(handle);
  ScopedLock lock(queue_mutex_);
  writer_running_.store(false);
  queue_.clear();
}

int Profiler::Run() {
  // Rotation counts from the opening of the file, so a writer started long
  // after the object was made does not rotate at its first turn.
  int64_t now = seconds_clock();
  ProfilerWriter writer(path_.c_str(), now);
  writer.Open(now);
  while (!IsStopping()) {
    // Wakes on the alert event or after the 2000 timeout, whichever comes first.
    WaitForEvent(alert_event_, 2000);
    writer.Write(TakeQueue());
    writer.RotateIfDue(seconds_clock());
  }
  // Samples that ended before the stop request still reach the file.
  writer.Write(TakeQueue());
  writer.Flush();
  return 0;
}
