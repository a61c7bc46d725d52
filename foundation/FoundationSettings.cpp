// Built-in defaults of the settings the foundation reads, held until the
// settings tables install the live values.
#include "foundation/FoundationSettings.h"

#include <atomic>
#include <mutex>

namespace foundation_settings {
namespace {

std::atomic<uint32_t> g_log_ttl{7};
std::atomic<uint64_t> g_log_size{100};
std::atomic<bool> g_log_date{true};
std::atomic<bool> g_journaling{true};
std::atomic<int32_t> g_max_time_diff{600};
std::atomic<uint32_t> g_send_buf{128};
std::atomic<uint32_t> g_recv_buf{128};
std::atomic<bool> g_allow_plain_http{false};
std::atomic<qstring (*)()> g_update_server_reader{nullptr};

// The texts live on the heap for the whole process, so that threads that
// log during exit never see them destroyed.
struct Texts {
  std::mutex mutex;
  qstring storage;
  uint8_t peer_id[20] = {};
};
Texts& texts() {
  static Texts* t = new Texts;
  return *t;
}

}  // namespace

uint32_t log_ttl_days() { return g_log_ttl.load(std::memory_order_relaxed); }
void set_log_ttl_days(uint32_t days) { g_log_ttl.store(days, std::memory_order_relaxed); }
uint64_t log_size_mb() { return g_log_size.load(std::memory_order_relaxed); }
void set_log_size_mb(uint64_t mb) { g_log_size.store(mb, std::memory_order_relaxed); }
bool log_date() { return g_log_date.load(std::memory_order_relaxed); }
void set_log_date(bool on) { g_log_date.store(on, std::memory_order_relaxed); }
bool enable_journaling() { return g_journaling.load(std::memory_order_relaxed); }
void set_enable_journaling(bool on) { g_journaling.store(on, std::memory_order_relaxed); }
int32_t sync_max_time_diff() { return g_max_time_diff.load(std::memory_order_relaxed); }
void set_sync_max_time_diff(int32_t s) { g_max_time_diff.store(s, std::memory_order_relaxed); }
uint32_t send_buf_size_mb() { return g_send_buf.load(std::memory_order_relaxed); }
void set_send_buf_size_mb(uint32_t mb) { g_send_buf.store(mb, std::memory_order_relaxed); }
uint32_t recv_buf_size_mb() { return g_recv_buf.load(std::memory_order_relaxed); }
void set_recv_buf_size_mb(uint32_t mb) { g_recv_buf.store(mb, std::memory_order_relaxed); }
bool allow_plain_http() { return g_allow_plain_http.load(std::memory_order_relaxed); }
void set_allow_plain_http(bool on) { g_allow_plain_http.store(on, std::memory_order_relaxed); }
qstring update_server() {
  qstring (*reader)() = g_update_server_reader.load();
  return reader ? reader() : qstring();
}
void set_update_server_reader(qstring (*reader)()) { g_update_server_reader.store(reader); }

qstring storage_folder() {
  std::lock_guard<std::mutex> lock(texts().mutex);
  return texts().storage;
}
void set_storage_folder(const char* path) {
  std::lock_guard<std::mutex> lock(texts().mutex);
  texts().storage = path;
}
void peer_id(uint8_t out[20]) {
  std::lock_guard<std::mutex> lock(texts().mutex);
  memcpy(out, texts().peer_id, 20);
}
void set_peer_id(const uint8_t id[20]) {
  std::lock_guard<std::mutex> lock(texts().mutex);
  memcpy(texts().peer_id, id, 20);
}

}  // namespace foundation_settings
