// The profiler's recording side: samples taken on any thread and the queue
// that holds them until the writer takes them.
#include "foundation/Profiler.h"

#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/strfmt.h"

// Read and written with relaxed order; a change reaches other threads' samples only eventually.
std::atomic<bool> Profiler::enabled_{false};

namespace {

// Never destroyed: samples may be taken by threads that outlive statics.
struct SampleQueue {
  RecursiveMutex mutex;
  // Samples are kept only while this is true, between OpenQueue and CloseQueue.
  bool writer_running = false;
  std::vector<ProfilerMessagePtr> samples;
};

SampleQueue& sample_queue() {
  // Created on first use and never deleted, so late samples never touch a destroyed queue.
  static SampleQueue* queue = new SampleQueue;
  return *queue;
}

}  // namespace

// ---------------------------------------------------------------------------
// ProfilerMessage

ProfilerMessage::ProfilerMessage(int32_t category_, const void* bytes, size_t length) : category(category_) {
  // Only a message given bytes becomes kind 1, the only kind whose text Format prints.
  if (bytes) {
    kind = 1;
    // Asks for at least one byte, so a zero-length text still gets its own buffer; on failure text
    // stays null and nothing is copied.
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
    return static_cast<size_t>(format_buf(buffer, capacity, "%Lu %Lu %Lu %d\r\n", start, end, value, category));
  }
  if (kind != 1) return 0;
  int head = format_buf(buffer, capacity, "%Lu %Lu %Lu %d ", start, end, value, category);
  size_t n = static_cast<size_t>(head);
  // A line without its end would run into the next sample: all or nothing.
  if (n + 1 >= capacity || text_length + 2 > capacity - n) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer + n, text, text_length);
  n += text_length;
  buffer[n++] = '\r';
  buffer[n++] = '\n';
  return n;
}

// ---------------------------------------------------------------------------
// Profiler

void Profiler::SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

ProfilerSample Profiler::BeginSample(int32_t category) {
  ProfilerSample s;
  // A disabled profiler returns an empty sample, which EndSample ignores.
  if (!IsEnabled()) return s;
  s.message = std::make_shared<ProfilerMessage>(category, nullptr, 0);
  s.message->start = get_microseconds64();
  return s;
}

ProfilerSample Profiler::BeginSample(int32_t category, const void* bytes, size_t length) {
  ProfilerSample s;
  if (!IsEnabled()) return s;
  // Null bytes become "" so the message is still a text sample.
  s.message = std::make_shared<ProfilerMessage>(category, bytes ? bytes : "", length);
  s.message->start = get_microseconds64();
  return s;
}

void Profiler::EndSample(ProfilerSample& sample, uint64_t value) {
  // Moving the message out makes a second EndSample on the same sample do nothing.
  ProfilerMessagePtr m = std::move(sample.message);
  // A sample begun while enabled is dropped if profiling was turned off before it ended.
  if (!m || !IsEnabled()) return;
  m->value = value;
  m->end = get_microseconds64();
  SampleQueue& q = sample_queue();
  ScopedLock lock(q.mutex);
  // Samples that end while no writer runs are discarded rather than piling up.
  if (!q.writer_running) return;
  q.samples.push_back(std::move(m));
}

void Profiler::OpenQueue() {
  SampleQueue& q = sample_queue();
  ScopedLock lock(q.mutex);
  // Clears samples left from an earlier run before accepting new ones.
  q.samples.clear();
  q.writer_running = true;
}

void Profiler::CloseQueue() {
  SampleQueue& q = sample_queue();
  ScopedLock lock(q.mutex);
  q.writer_running = false;
  q.samples.clear();
}

std::vector<ProfilerMessagePtr> Profiler::TakeQueue() {
  std::vector<ProfilerMessagePtr> taken;
  SampleQueue& q = sample_queue();
  ScopedLock lock(q.mutex);
  // The swap hands over every pending sample and leaves the queue empty in one step under the
  // lock.
  taken.swap(q.samples);
  return taken;
}
