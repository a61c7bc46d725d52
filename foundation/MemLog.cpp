// The memory ring of recent log text (see MemLog.h).
#include "foundation/MemLog.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/MemLogWrite.h"
#include "foundation/Mutex.h"
#include "foundation/strfmt.h"

namespace {

// Program version written into the marker text.
constexpr int kVersion[4] = {2, 3, 7, 451};

struct Ring {
  RecursiveMutex mutex;
  char* buffer = nullptr;
  size_t size = 0;
  size_t header = 0;  // marker text + 24 bytes
};

Ring& ring() {
  static Ring* r = new Ring;
  return *r;
}
// Created with the program so that the first log call never races its creation.
Ring& g_ring_at_load = ring();
std::atomic<bool> g_active{false};

void put64(char* p, int64_t v) { memcpy(p, &v, 8); }
void put32(char* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

void mem_log_init(void* buffer, size_t size) {
  Ring& r = ring();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  char marker[64];
  int n = format_buf(marker, sizeof marker, "SYNC_MEM_LOG_START %d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2],
                     kVersion[3]);
  size_t header = static_cast<size_t>(n) + 24;
  if (!buffer || size <= header + 4) {
    r.buffer = nullptr;
    g_active.store(false);
    return;
  }
  char* b = static_cast<char*>(buffer);
  memset(b, 0, size);
  memcpy(b, marker, static_cast<size_t>(n));
  put64(b + n, seconds_clock());
  put64(b + n + 8, 0);
  put32(b + n + 16, 0);
  r.buffer = b;
  r.size = size;
  r.header = header;
  g_active.store(true);
}

void mem_log_detach() {
  Ring& r = ring();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  r.buffer = nullptr;
  g_active.store(false);
}

bool mem_log_active() { return g_active.load(std::memory_order_relaxed); }

// Writes prefix + text as one line under the ring's rules.
static void append_two(const char* prefix, size_t plen, const char* text, size_t tlen) {
  Ring& r = ring();
  ScopedLock<RecursiveMutex> lock(r.mutex);
  if (!r.buffer) return;
  size_t len = plen + tlen;
  size_t ring_size = r.size - r.header;
  if (len < 3 || len + 1 >= ring_size) return;
  char* base = r.buffer + r.header;
  char* pos_field = r.buffer + r.header - 8;
  size_t pos = get32(pos_field);
  if (pos > ring_size || ring_size - pos <= len) {
    // The rest of the ring is cleared, so that what follows the newest
    // line is one older run of whole lines (as a crash record reads it).
    if (pos < ring_size) memset(base + pos, 0, ring_size - pos);
    pos = 0;
  }
  memcpy(base + pos, prefix, plen);
  memcpy(base + pos + plen, text, tlen);
  base[pos + len] = 0;
  put32(pos_field, static_cast<uint32_t>(pos + len + 1));
  put64(r.buffer + r.header - 16, seconds_clock());
}

void mem_log_append(const char* text, int64_t length) {
  if (!text) return;
  size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
  append_two("", 0, text, len);
}

void mem_log_line(const char* text) {
  if (!text || !mem_log_active()) return;
  char prefix[16];
  int n = format_buf(prefix, sizeof prefix, "%d ", static_cast<int32_t>(seconds_clock()));
  append_two(prefix, static_cast<size_t>(n), text, strlen(text));
}

void mem_log_v(const char* fmt, FmtArgs args) {
  if (!mem_log_active()) return;
  char* text = vformat_alloc(fmt, args);
  mem_log_line(text);
  free(text);
}

void write_all_signal_safe(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

namespace {

// Writes the NUL-separated lines of [from, to) with line ends.
void write_lines(int fd, const char* from, const char* to) {
  while (from < to) {
    const char* end = from;
    while (end < to && *end) end++;
    if (end > from) {
      write_all_signal_safe(fd, from, static_cast<size_t>(end - from));
      write_all_signal_safe(fd, "\n", 1);
    }
    from = end + 1;
  }
}

}  // namespace

void mem_log_write_fd(int fd) {
  if (!g_active.load()) return;
  Ring& r = ring();
  char* buffer = r.buffer;
  if (!buffer || r.size <= r.header) return;
  size_t ring_size = r.size - r.header;
  const char* base = buffer + r.header;
  size_t pos = get32(buffer + r.header - 8);
  if (pos > ring_size) pos = 0;
  // Past the write position lie the older lines (when the ring has turned);
  // a line cut by the position is skipped up to its end.
  const char* older = base + pos;
  if (pos > 0)
    while (older < base + ring_size && *older) older++;
  write_lines(fd, older, base + ring_size);
  write_lines(fd, base, base + pos);
}
