// Debug options: the log and features masks, "debug.txt" and the
// environment variables "SYNCDEBUGLOG" and "SYNCFEATURES".
#include "foundation/DebugOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/FoundationSettings.h"
#include "foundation/OutboundAddress.h"
#include "foundation/SysEnv.h"
#include "foundation/qvlog.h"

std::atomic<bool> DebugLogging{false};
std::atomic<DebugOptions*> DebugOptions::instance_{nullptr};

static std::atomic<uint32_t> g_peer_trace{0};
uint32_t get_peer_connection_trace() { return g_peer_trace.load(std::memory_order_relaxed); }
void set_peer_connection_trace(uint32_t word) { g_peer_trace.store(word, std::memory_order_relaxed); }

namespace {

constexpr uint32_t kCoreMask = 0x8000;
constexpr size_t kMaxFileBytes = 128;

// "%X": leading blanks, hexadecimal digits; 0 when there is no number.
uint32_t scan_hex(const char* text, const char** end) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  // A "0x" prefix is skipped only when a hexadecimal digit follows it, so "0xZ" reads as 0 and
  // *end stops at the "x".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
  uint32_t v = 0;
  while (isxdigit(static_cast<unsigned char>(*p))) {
    char c = *p++;
    // Or-ing with 0x20 lowercases a letter, so "Ab" gives 10 * 16 + 11 = 171.
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  // The end pointer lets apply read the second number from where the first one stopped.
  if (end) *end = p;
  return v;
}

struct JsonOptions {
  bool parsed = false;
  int64_t notifications_time = 0;
  qstring update_server;
  qstring log_mask;
  qstring features_mask;
};

JsonOptions parse_json_options(const char* text) {
  JsonOptions o;
  BencJson json(text, -1);
  // The document's top value is the first element of the parse result. Anything but a dictionary
  // leaves parsed false, and apply then changes nothing.
  BencEntity* root = json.last_status() == JsonParser::kOk ? json.result().list_at(0) : nullptr;
  if (!root || !root->is_dict()) return o;
  o.parsed = true;
  if (const BencEntity* adj = root->find("notifications_time_adj"); adj && adj->is_int())
    o.notifications_time = adj->as_int64() < 0 ? 0 : adj->as_int64();
  o.update_server = root->get_string("update_server");
  o.log_mask = root->get_string("log_mask");
  o.features_mask = root->get_string("features_mask");
  return o;
}

}  // namespace

void DebugOptions::create() {
  // Fast path once the instance exists.
  if (instance_.load()) return;
  DebugOptions* fresh = new DebugOptions;
  DebugOptions* expected = nullptr;
  // When two threads race here, only one pointer is stored, and the loser frees its own instance.
  if (!instance_.compare_exchange_strong(expected, fresh)) delete fresh;
}

void DebugOptions::set_log_mask(uint32_t mask) {
  log_mask_.store(mask & ~kPortMappingBit, std::memory_order_relaxed);
  log_info(kCoreMask, "Debug log mask has been set to %X", mask);
}

void DebugOptions::set_features_mask(uint32_t mask) {
  features_mask_.store(mask, std::memory_order_relaxed);
  log_info(kCoreMask, "Features mask has been set to %X", mask);
}

void DebugOptions::set_verbose(bool on) {
  log_mask_.store(on ? 0xFFFFFFFFu : kDefaultLogMask, std::memory_order_relaxed);
}

bool DebugOptions::is_debug_logging() const { return (log_mask() & ~kDefaultLogMask) != 0; }

qstring DebugOptions::update_server() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return update_server_;
}

qstring DebugOptions::file_path() const {
  return string_fmt("%s/%s", foundation_settings::storage_folder(), "debug.txt");
}

void DebugOptions::load_from_env() {
  qstring log = get_env("SYNCDEBUGLOG");
  if (!log.empty()) {
    qstring features = get_env("SYNCFEATURES");
    // The two variables are joined into the plain two-number form. An unset SYNCFEATURES leaves
    // only "\n" after the log mask, which scan_hex reads as features 0.
    apply(string_fmt("%s\n%s", log, features).c_str());
  } else {
    load_file();
  }
}

void DebugOptions::apply(const char* text) {
  // An empty text (a "debug.txt" starting with NUL) leaves everything as it is.
  if (!text || !*text) return;
  uint32_t log_mask = 0;
  uint32_t features = 0;
  // Plain form, for example "1F 3": the log mask is 0x1F, stored by set_log_mask as 0x0F, and the
  // features are 3.
  if (text[0] != '{') {
    const char* rest = nullptr;
    log_mask = scan_hex(text, &rest);
    features = scan_hex(rest, nullptr);
  } else {
    JsonOptions o = parse_json_options(text);
    if (!o.parsed) return;
    notifications_time_.store(o.notifications_time);
    {
      std::lock_guard<std::mutex> lock(text_mutex_);
      update_server_ = o.update_server;
    }
    // A missing "log_mask" key falls back to the default mask, while a missing "features_mask"
    // reads as 0.
    log_mask = o.log_mask.empty() ? kDefaultLogMask : scan_hex(o.log_mask.c_str(), nullptr);
    features = scan_hex(o.features_mask.c_str(), nullptr);
  }
  set_log_mask(log_mask);
  set_features_mask(features);
}

void DebugOptions::load_file() {
  size_t length = 0;
  qstring path = file_path();
  char* text = load_regular_file(path.c_str(), &length, kMaxFileBytes);
  // errno is taken right after the read, before later calls can overwrite it.
  int err = text ? 0 : errno;
  // A read that returns a buffer of length 0 also falls through to the last branch.
  if (text && length > 0) {
    apply(text);
  } else if (err == kNotRegularFile) {
    // A link or a pipe under the name is neither read nor written through:
    // the masks are those of a missing file, and the path is left alone.
    log_mask_.store(0xFFFFFFFFu, std::memory_order_relaxed);
    log_error("Debug options: %s is %s; it is left alone", path.c_str(), regular_file_error_text(err));
  } else {
    // The file is rewritten with every category on, so the next load reads that same file.
    log_mask_.store(0xFFFFFFFFu, std::memory_order_relaxed);
    save_file();
  }
  // This also strips bit 0x10 from the stores above, which bypass set_log_mask.
  log_mask_.fetch_and(~kPortMappingBit, std::memory_order_relaxed);
  // The trace word is recomputed on every load, so clearing bit 0x20 in the file turns the trace
  // off again.
  set_peer_connection_trace((log_mask() & 0x20) ? 0xFFFFFFFFu : 0);
  free(text);
}

void DebugOptions::save_file() {
  char text[32];
  // Thirty-two bytes hold two eight-digit numbers and two newlines. n is the length without the
  // terminating NUL.
  int n = format_buf(text, sizeof text, "%X\n%X\n", log_mask(), features_mask());
  qstring path = file_path();
  if (!save_regular_file(path.c_str(), text, static_cast<size_t>(n)))
    log_debug(kCoreMask, "Can't save debug options to file %s", path);
}

void DebugOptions::reload() {
  // A zero log mask turns reloading off entirely.
  if (log_mask() == 0 || seconds_clock() % 5 != 0) return;
  int64_t mtime = get_modification_time(file_path().c_str());
  if (mtime == 0) return;  // no file
  // The time is recorded before loading, so a file that fails to load is not read again until it
  // changes.
  if (mtime == debug_file_time_.load()) return;
  debug_file_time_.store(mtime);
  load_file();
}

int64_t get_notifications_time() {
  DebugOptions* o = DebugOptions::get();
  int64_t t = o ? o->notifications_time() : 0;
  // A notifications time of 0 means unset.
  return t ? t : seconds_clock();
}

qstring get_update_server() {
  DebugOptions* o = DebugOptions::get();
  qstring base = o ? o->update_server() : qstring();
  // The debug option, when set, overrides the setting (tests point it at a
  // server of their own).
  if (base.empty()) base = foundation_settings::update_server();
  // One line per base that is refused or missing, not one per request.
  static std::mutex* mutex = new std::mutex;
  // Both are allocated once and never freed. "(never)" differs from every base, including the
  // empty one, so the first refusal is always logged.
  static qstring* reported = new qstring("(never)");
  // The check runs before the lock is taken; the lock guards only the reported base.
  const bool allowed = !base.empty() && outbound_base_allowed(base.c_str());
  std::lock_guard<std::mutex> lock(*mutex);
  if (!allowed && *reported != base) {
    *reported = base;
    if (base.empty())
      log_info(kCoreMask, "No update server is configured: updates, feedback and messages are not asked for");
    else
      log_info(kCoreMask, "The update server is not used: plain http is allowed only for a loopback host");
  }
  return allowed ? base : qstring();
}
