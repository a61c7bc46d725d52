// The process-wide debug options: the log mask that decides which log calls
// reach the log file, the features mask that switches optional behaviours
// off, and a few test overrides. Filled from the environment or "debug.txt".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/templates.h"

// Makes log_debug write every category (command-line "debug", API "debugmode").
extern std::atomic<bool> DebugLogging;

// Peer-connection trace word: all ones while log-mask bit 0x20 is set.
uint32_t get_peer_connection_trace();
void set_peer_connection_trace(uint32_t word);

class DebugOptions {
 public:
  static constexpr uint32_t kDefaultLogMask = 0x80000000u;
  static constexpr uint32_t kPortMappingBit = 0x10u;

  // Creates the one instance (a second call does nothing).
  static void create();
  // The instance, null before create(); log calls then reach only the ring.
  static DebugOptions* get() { return instance_.load(std::memory_order_acquire); }

  uint32_t log_mask() const { return log_mask_.load(std::memory_order_relaxed); }
  uint32_t features_mask() const { return features_mask_.load(std::memory_order_relaxed); }

  // Stores the mask without bit 0x10 and logs the value passed in.
  void set_log_mask(uint32_t mask);
  void set_features_mask(uint32_t mask);
  // Every category on, or back to the default mask (no log line).
  void set_verbose(bool on);
  // Any bit other than bit 31 set in the log mask.
  bool is_debug_logging() const;
  bool is_log_enabled(uint32_t bit) const { return (log_mask() & bit) != 0; }
  bool is_feature_enabled(uint32_t bit) const { return (features_mask() & bit) != 0; }

  // "SYNCDEBUGLOG" and "SYNCFEATURES", else "debug.txt".
  void load_from_env();
  // Two hexadecimal numbers, or a JSON object (first byte "{").
  void apply(const char* text);
  // Reads "debug.txt" of the storage folder; a missing, empty or oversized
  // file switches every category on and is written anew.
  void load_file();
  // Writes "%X\n%X\n" (log mask, features mask) to "debug.txt".
  void save_file();
  // Once a second: re-reads "debug.txt" when the seconds clock is a multiple
  // of 5, the log mask is non-zero and the file's time changed.
  void reload();

  int64_t notifications_time() const { return notifications_time_.load(); }
  qstring update_server() const;

 private:
  DebugOptions() = default;
  qstring file_path() const;

  static std::atomic<DebugOptions*> instance_;
  std::atomic<uint32_t> features_mask_{0};
  std::atomic<uint32_t> log_mask_{kDefaultLogMask};
  std::atomic<int64_t> notifications_time_{0};
  std::atomic<int64_t> debug_file_time_{0};
  mutable std::mutex text_mutex_;
  qstring update_server_;
};

// The notifications time when one is set, else the global seconds clock.
int64_t get_notifications_time();
// The update server's base address (the service paths such as "/cfu.php"
// are appended by the callers): the debug option "update_server" when set,
// else the setting "update_server". Empty when neither is set, or when the
// base may not be used (outbound_base_allowed), and then nothing asks an
// update server; either case is logged once.
qstring get_update_server();
