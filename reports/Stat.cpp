// Usage statistics: counters, events, their queue and their requests (see
// Stat.h).
#include "reports/Stat.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/OutboundAddress.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/URLRequest.h"
#include "net/network.h"
#include "platform/OSInfo.h"
#include "runtime/SettingsRecords.h"
#include "runtime/UsageCounters.h"
#include "runtime/settings.h"

namespace {

constexpr uint32_t kLogMask = 0x1;
constexpr char kAppVersion[] = "2.3.7";
// The program version 2.3.7 (0x02030007) as one decimal number.
constexpr char kBuildNumber[] = "33751047";
// Seconds in a day. Both the daily basic event and the "odeu" flag are measured against it.
constexpr int64_t kDay = 86400;
// ReportFileAction sends at most one event in this many seconds.
constexpr int64_t kFileActionPeriod = 300;
// After the shutdown event, IsIdle waits this many seconds for requests still in flight.
constexpr int64_t kShutdownWait = 5;

// The counters of the "stat" dictionary that live here; the lower layers'
// figures ("direct", "ppr", "relay", "tpr") live in UsageCounters.
const char* const kOwnCounters[] = {"data", "fr", "enf", "eaf", "ti", "l", "la", "ssfs", "ssfd", "ssfc"};
// Totals kept by UsageCounters but saved in and loaded from the "stat" dictionary, under their
// usage_counter_key names.
constexpr UsageCounter kGrown[] = {UsageCounter::kDirect, UsageCounter::kPingsReceived, UsageCounter::kRelay,
                                   UsageCounter::kTrackerPeers};

// A queued event is its data dictionary plus the wall time it was raised. `source` becomes the "i"
// parameter of its request.
struct Event {
  std::string name;
  std::string action;
  BencEntity data;
  int32_t source = 0;
  int64_t time = 0;
};

// Each startup timing stays 0 until it is first set. `sent` makes the startup event go at most
// once.
struct Timings {
  bool sent = false;
  int64_t st = 0, slct = 0, wot = 0, uilt = 0, clt = 0, uifdt = 0;
  std::string ua;
};

// Guarded by `mutex`, except for the two atomics and the constant process_start.
struct State {
  std::mutex mutex;
  StatHost host;
  std::map<std::string, int64_t> counters;
  int64_t last_data_time = 0;
  bool loaded = false;
  // True until the first Tick that may send. Events made meanwhile wait in `queue`.
  bool queueing = true;
  int64_t last_basic_time = 0;
  bool basic_made = false;
  int64_t last_file_action = 0;
  int64_t shutdown_time = 0;
  std::vector<Event> queue;
  Timings timings;
  // How many times each "name/action" was raised, whether it was sent or not. EventCount reads it.
  std::map<std::string, uint64_t> raised;
  // The server text last reported as unusable, so that it is logged once.
  std::string reported_server = "(never)";
  std::atomic<uint64_t> foreign_udp{0};
  // Requests started and not yet answered. IsIdle reads it.
  std::atomic<int32_t> pending{0};
  const int64_t process_start = get_wall_seconds();
};

// What the host told, asked for before the mutex is taken: its calls may
// take the core lock, which the callers of the statistics often hold.
struct HostFacts {
  bool managed = false;
  bool has_uid = false;
  uint64_t uid = 0;
  bool has_usage = false;
  StatUsageFacts usage;
};

// Lives for the whole process: requests may complete while it exits.
State& state() {
  static State* s = new State;
  return *s;
}

int64_t now() { return seconds_clock(); }

// Counters stop at the largest total the state file can hold rather than
// wrap into negative numbers.
int64_t saturated(uint64_t total) {
  // A total of 2^63 or more gives INT64_MAX.
  return total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total);
}
void add_to(int64_t& counter, int64_t amount) {
  // Only positive amounts are clamped: adding 5 to INT64_MAX - 2 gives INT64_MAX.
  counter = amount > 0 && counter > INT64_MAX - amount ? INT64_MAX : counter + amount;
}

// The host is copied under the mutex, and its callbacks run after the mutex is released. An unset
// callback counts as false.
HostFacts ask_host(bool with_usage) {
  StatHost host;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    host = state().host;
  }
  HostFacts f;
  f.managed = host.managed && host.managed();
  f.has_uid = host.user_number && host.user_number(&f.uid);
  if (with_usage) f.has_usage = host.usage && host.usage(&f.usage);
  return f;
}

// The usable statistics base, or empty (logged once per value).
qstring usable_server(State& s) {
  const qstring base = g_settings.statistics_server;
  const bool on = g_settings.send_statistics;
  const bool allowed = on && !base.empty() && outbound_base_allowed(base.c_str());
  // The switch and the base together form the key, so changing either one logs again. The key
  // always starts with "0" or "1", so it never equals the initial "(never)", and the first
  // unusable state is always logged.
  const std::string key = std::string(on ? "1" : "0") + base.c_str();
  if (!allowed && key != s.reported_server) {
    s.reported_server = key;
    if (!on)
      log_info(kLogMask, "Usage statistics are switched off: nothing is sent");
    else if (base.empty())
      log_info(kLogMask, "No statistics server is configured: usage statistics are not sent");
    else
      log_info(kLogMask, "The statistics server is not used: plain http is allowed only for a loopback host");
  }
  return allowed ? base : qstring();
}

// Every answer, whatever its status, ends one pending request.
void on_answer(void*, const char*, uint8_t* body, size_t, int32_t, const HTTPResponseInfo&) {
  free(body);  // the answer is not read
  state().pending.fetch_sub(1);
}

// Builds the request of one event (mutex held); empty when it is not sent.
qstring event_url(State& s, const Event& e, const qstring& base, const HostFacts& facts) {
  BencEntity dict;
  // The event's own fields are set after the copy, so they replace any keys of the same name in
  // its data. Data that is not a dictionary is replaced by an empty one.
  dict.copy_from(e.data);
  if (!dict.is_dict()) dict.init_dict();
  dict.set_string_utf8("eventName", e.name.c_str());
  dict.set_string_utf8("action", e.action.c_str());
  dict.set_int64("ts", e.time);
  dict.set_string_utf8("pl", GetPlatformName());
  dict.set_string_utf8("sysver", GetOSVersion().c_str());
  dict.set_string_utf8("cid", g_settings.computer_id ? g_settings.computer_id : "");
  dict.set_string_utf8("cv", kAppVersion);
  dict.set_int("cc", g_settings.campaign_code);
  // "ssb" is the number of seconds from process start to the event.
  dict.set_int64("ssb", e.time - s.process_start);
  dict.set_string_utf8("b", facts.managed ? "it" : "sync");
  if (facts.has_uid) dict.set_string_utf8("uid", string_fmt("%Lu", facts.uid).c_str());
  const qstring json = dict.to_json_string();
  // The JSON is base64-encoded; if encoding fails, "e" is empty.
  char* b64 = base64_encode(json.c_str(), json.size(), nullptr, false, false);
  // Escaped: a server reading the query turns a bare "+" into a blank.
  qstring url = string_fmt("%s/e?i=%d&e=%s", base.c_str(), e.source, url_encode(b64 ? b64 : "").c_str());
  free(b64);
  return url;
}

// Sends the events (none of the locks held).
void send_all(const std::vector<qstring>& urls) {
  if (urls.empty()) return;
  // Without a running network the events are dropped, not queued.
  if (!network_is_initialized()) {
    log_info(kLogMask, "Usage statistics: the network is not running, %d events dropped",
             static_cast<int>(urls.size()));
    return;
  }
  // One request object serves every URL. It is released after all the connections are started.
  DownloadURLStruct* request = DownloadURLData::create();
  request->user_agent = "Corvenloft Sync";
  {
    NetworkLock lock;
    for (const qstring& url : urls) {
      // Counted before the connection opens, so an answer that arrives at once cannot take pending
      // below zero. A failed open takes the count back.
      state().pending.fetch_add(1);
      if (!open_url_connection(url.c_str(), nullptr, on_answer, request, true, false, false))
        state().pending.fetch_sub(1);
    }
  }
  request->release();
}

void add_usage_record(State& s, BencEntity& data, const HostFacts& host) {
  const StatUsageFacts& facts = host.usage;
  // s.counters[...] adds a missing key as 0, so a counter that was never set is reported as 0.
  data.set_int64("data", s.counters["data"]);
  data.set_bool("deu", facts.recent_peer);
  // "odeu" is true when data moved within the last day. A last_data_time of 0 means data never
  // moved, which gives false.
  data.set_bool("odeu", s.last_data_time != 0 && now() - s.last_data_time < kDay);
  int64_t files = 0;
  int32_t selective = 0, single = 0;
  std::string kd;
  std::map<char, int64_t> keys, access;
  // For each folder, synced files are summed and selective folders counted. Its standard_dir
  // characters are joined into "kd", and its key kinds and access kinds are tallied by character.
  for (const StatFolderFacts& f : facts.folders) {
    files += f.synced_files;
    if (f.selective) selective++;
    // Folders that hold exactly one synced file.
    if (f.synced_files == 1) single++;
    if (f.standard_dir) kd += f.standard_dir;
    if (f.key_kind) keys[f.key_kind]++;
    if (f.access) access[f.access]++;
  }
  data.set_int("fil", static_cast<int32_t>(files));
  data.set_int("fol", static_cast<int32_t>(facts.folders.size()));
  data.set_int("fols", selective);
  data.set_int64("l", s.counters["l"]);
  data.set_int64("la", s.counters["la"]);
  data.set_int("peers", facts.peers);
  data.set_int("users", facts.users);
  data.set_int64("ssfs", s.counters["ssfs"]);
  data.set_int64("ssfd", s.counters["ssfd"]);
  data.set_int64("ssfc", s.counters["ssfc"]);
  data.set_int("sff", single);
  data.set_string_utf8("kd", kd.c_str());
  BencEntity* foli = data.set_dict("foli");
  BencEntity* by_key = foli->set_dict("s");
  // Each kind becomes a one-character key, and std::map keeps the keys in byte order.
  for (const auto& [kind, count] : keys) by_key->set_int64(std::string(1, kind).c_str(), count);
  BencEntity* by_access = foli->set_dict("a");
  for (const auto& [kind, count] : access) by_access->set_int64(std::string(1, kind).c_str(), count);
  // "md" is left out when the host gave no usage facts or reported a negative device count.
  if (host.has_usage && facts.md_devices >= 0) data.set_int("md", facts.md_devices);
}

// Makes an event (mutex held): queued before the first tick that may send,
// else its request is returned in `out`.
void make_event(State& s, const char* name, const char* action, const BencEntity* data, bool with_usage, int32_t source,
                const HostFacts& facts, std::vector<qstring>& out) {
  // Counted even when the event is queued or never sent.
  s.raised[std::string(name) + "/" + action]++;
  Event e;
  e.name = name;
  e.action = action;
  e.source = source;
  e.time = get_wall_seconds();
  if (data && data->is_dict())
    e.data.copy_from(*data);
  else
    e.data.init_dict();
  if (s.queueing) {
    // A queued event is sent later, when the usage it would carry is stale.
    s.queue.push_back(std::move(e));
    return;
  }
  const qstring base = usable_server(s);
  // With no usable server the event is dropped; it was already counted in `raised`.
  if (base.empty()) return;
  // The usage record is added only to events sent now, never to queued ones.
  if (with_usage) add_usage_record(s, e.data, facts);
  out.push_back(event_url(s, e, base, facts));
}

void raise(const char* name, const char* action, const BencEntity* data, bool with_usage = false,
           int32_t source = Stat::kSourceBasic) {
  State& s = state();
  const HostFacts facts = ask_host(with_usage);
  std::vector<qstring> urls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null name or action becomes an empty string. Any request is sent after the mutex is
    // released.
    make_event(s, name ? name : "", action ? action : "", data, with_usage, source, facts, urls);
  }
  send_all(urls);
}

int64_t counter(State& s, const char* key) {
  auto it = s.counters.find(key);
  return it == s.counters.end() ? 0 : it->second;
}

// Adds under the mutex, creating the counter at 0 first.
void grow(const char* key, int64_t amount = 1) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  add_to(s.counters[key], amount);
}

}  // namespace

void Stat::SetHost(StatHost host) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.host = std::move(host);
}

qstring Stat::BuildKind() {
  State& s = state();
  // The callback is copied out so that it runs without the mutex held.
  std::function<bool()> managed;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    managed = s.host.managed;
  }
  return managed && managed() ? "it" : "sync";
}

qstring Stat::BaseQuery() {
  State& s = state();
  std::function<qstring()> language;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    language = s.host.language;
  }
  qstring lang = language ? language() : qstring();
  // An unset or empty language falls back to "en".
  if (lang.empty()) lang = "en";
  // Keys in byte order.
  const std::pair<const char*, qstring> params[] = {
      {"b", BuildKind()},  {"lang", lang}, {"pl", GetPlatformName()}, {"sysver", GetOSVersion().c_str()},
      {"v", kBuildNumber},
  };
  qstring out;
  // Gives "b=sync&lang=en&pl=...&sysver=...&v=33751047", with every value URL-encoded and the
  // pairs joined by "&".
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += "&";
    out += key;
    out += "=";
    out += url_encode(value.c_str());
  }
  return out;
}

void Stat::SetTiming(Timing which, int64_t seconds) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // `which` picks a slot by position, from 0 for slct to 4 for uifdt. st has no slot here, since
    // TryReportStartupPerformance fills it. Only the first value set in each slot is kept.
    int64_t* slot[] = {&s.timings.slct, &s.timings.wot, &s.timings.uilt, &s.timings.clt, &s.timings.uifdt};
    if (*slot[which] == 0) *slot[which] = seconds;
  }
  TryReportStartupPerformance();
}

void Stat::SetUserAgent(const char* ua) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the first non-null user agent is kept.
    if (s.timings.ua.empty() && ua) s.timings.ua = ua;
  }
  TryReportStartupPerformance();
}

void Stat::TryReportStartupPerformance() {
  State& s = state();
  std::function<bool()> minimized;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    minimized = s.host.started_minimized;
  }
  // A run that started minimized never sends the startup event.
  const bool started_minimized = minimized && minimized();
  const HostFacts facts = ask_host(true);
  std::vector<qstring> urls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Timings& t = s.timings;
    // st defaults to the process's start time.
    if (t.st == 0) t.st = s.process_start;
    if (t.sent || started_minimized) return;
    // Every timing must be nonzero and the user agent known. Until then each call returns early,
    // and a later SetTiming or SetUserAgent tries again.
    if (!t.st || !t.slct || !t.wot || !t.uilt || !t.clt || !t.uifdt || t.ua.empty()) return;
    t.sent = true;
    BencEntity data;
    data.init_dict();
    data.set_int64("st", t.st);
    data.set_int64("slct", t.slct);
    data.set_int64("wot", t.wot);
    data.set_int64("uilt", t.uilt);
    data.set_int64("clt", t.clt);
    data.set_int64("uifdt", t.uifdt);
    data.set_string_utf8("ua", t.ua.c_str());
    make_event(s, "syncPerformance", "startup", &data, true, kSourceBasic, facts, urls);
  }
  send_all(urls);
}

void Stat::LoadState(const BencEntity* dict, const BencEntity* file) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool has = dict && dict->is_dict();
  // Negative totals are damage: they count as none.
  auto read = [&](const char* key) {
    const int64_t v = has ? dict->get_int64(key, 0) : 0;
    return v > 0 ? v : 0;
  };
  // Counters missing from `dict`, or all of them when there is no dict, start at 0.
  s.counters.clear();
  for (const char* key : kOwnCounters) s.counters[key] = read(key);
  // The lower layers' totals are set from the same dictionary, read by their usage_counter_key
  // names.
  for (UsageCounter c : kGrown) usage_set(c, static_cast<uint64_t>(read(usage_counter_key(c))));
  if (!has && file && file->is_dict()) {
    // An older state file kept the two byte totals at its top level.
    const int64_t direct = file->get_int64("directTotal", 0), relay = file->get_int64("relayTotal", 0);
    usage_set(UsageCounter::kDirect, static_cast<uint64_t>(direct > 0 ? direct : 0));
    usage_set(UsageCounter::kRelay, static_cast<uint64_t>(relay > 0 ? relay : 0));
  } else if (!has || !dict->find("data")) {
    s.counters["data"] = saturated(usage_total(UsageCounter::kRelay));
    add_to(s.counters["data"], saturated(usage_total(UsageCounter::kDirect)));
  }
  // Read the same way as the counters, so a negative time gives 0.
  s.last_data_time = read("lastDataTrasferredTime");
  // Tick does nothing until this is set.
  s.loaded = true;
}

void Stat::Save(SyncSerializer& out) {
  State& s = state();
  BencEntity dict;
  dict.init_dict();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // `counter` reads without creating keys.
    for (const char* key : kOwnCounters) dict.set_int64(key, counter(s, key));
    dict.set_int64("lastDataTrasferredTime", s.last_data_time);
  }
  // Read from UsageCounters, outside the mutex.
  for (UsageCounter c : kGrown) dict.set_int64(usage_counter_key(c), saturated(usage_total(c)));
  out.WriteEntity(dict);
}

void Stat::SendEvent(const char* category, const char* action, const BencEntity* data, bool with_usage,
                     int32_t source) {
  raise(category, action, data, with_usage, source);
}

// This overload sends no data and no usage record, with source kSourceBasic.
void Stat::SendEvent(const char* category, const char* action) { raise(category, action, nullptr); }

void Stat::SendInstallEvent() {
  BencEntity data;
  data.init_dict();
  data.set_string_utf8("type", "regular");
  raise("syncBasic", "install", &data);
}

void Stat::SendUpgradeEvent(const char* old_version) {
  BencEntity data;
  data.init_dict();
  data.set_string_utf8("pv", old_version ? old_version : "");
  raise("syncBasic", "upgrade", &data);
}

void Stat::SendShutdownEvent() {
  State& s = state();
  const HostFacts facts = ask_host(true);
  std::vector<qstring> urls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Starts IsIdle's wait, and moves the next daily basic event a full day away.
    s.shutdown_time = now();
    s.last_basic_time = s.shutdown_time;
    make_event(s, "syncBasic", "shutdown", nullptr, true, kSourceBasic, facts, urls);
  }
  send_all(urls);
}

void Stat::Tick() {
  State& s = state();
  std::function<bool()> running;
  bool basic_due = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.loaded) return;
    // Due when more than a day has passed since the last basic event. last_basic_time starts at 0,
    // so the first tick after loading finds it due.
    basic_due = now() - s.last_basic_time > kDay;
    // With nothing queued and nothing due, return before asking the host.
    if (!s.queueing && !basic_due) return;
    running = s.host.core_running;
  }
  // Without a running core, both the queue and the daily event wait for a later tick.
  if (!running || !running()) return;
  // The usage record is gathered only for the daily event: it walks every
  // folder under the core lock.
  const HostFacts facts = ask_host(basic_due);
  std::vector<qstring> urls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The first tick to get here stops queueing and flushes the queue without usage records. With
    // no usable server, the queued events are dropped.
    if (s.queueing) {
      s.queueing = false;
      const qstring base = usable_server(s);
      for (const Event& e : s.queue)
        if (!base.empty()) urls.push_back(event_url(s, e, base, facts));
      s.queue.clear();
    }
    const int64_t t = now();
    // Checked again under the mutex, because a shutdown event between the two locks may have reset
    // last_basic_time.
    if (basic_due && t - s.last_basic_time > kDay) {
      // The first daily event of the process is "startup", and each later one is "checkin".
      const char* action = s.basic_made ? "checkin" : "startup";
      s.basic_made = true;
      s.last_basic_time = t;
      make_event(s, "syncBasic", action, nullptr, true, kSourceBasic, facts, urls);
    }
  }
  send_all(urls);
}

bool Stat::IsIdle() {
  State& s = state();
  const int32_t pending = s.pending.load();
  // No request in flight means idle.
  if (pending <= 0) return true;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Otherwise idle only once more than kShutdownWait seconds have passed since the shutdown event.
  return now() - s.shutdown_time > kShutdownWait;
}

int32_t Stat::PendingRequests() { return state().pending.load(); }

uint32_t Stat::GetLinkId(const char* link) {
  const size_t n = link ? strlen(link) : 0;
  // Only a link whose last character is a digit from 1 to 5 gets an id. Any other link, an empty
  // one or null gives 0.
  if (n == 0 || link[n - 1] < '1' || link[n - 1] > '5') return 0;
  SHA1Hasher hasher;
  hasher.update(link, n);
  const uint8_t* d = hasher.finish();
  // The first four bytes of the SHA-1 digest, read big-endian.
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

int64_t Stat::RoundSize(int64_t size) {
  if (size <= 0) return 0;
  if (size < 101) return 100;
  int64_t scale = 1;
  while (size / scale >= 100) scale *= 10;
  return size / scale * scale;
}

void Stat::ReportShareLinkCreated(const char* link, const char* type, const char* access, int64_t expiry,
                                  bool approvals, int64_t uses_limit, int64_t size, bool managed) {
  // Counted for every link, even one that sends no event.
  grow("l");
  const uint32_t id = GetLinkId(link);
  // A link with no id sends nothing unless it is managed; a managed one sends lid 0.
  if (id == 0 && !managed) return;
  BencEntity data;
  data.init_dict();
  data.set_int64("lid", id);
  data.set_string_utf8("type", type ? type : "");
  data.set_string_utf8("access", access ? access : "");
  data.set_int64("exp_time", expiry);
  data.set_int64("uses_limit", uses_limit);
  data.set_bool("approvals", approvals);
  data.set_string_utf8("ft", managed ? "managed" : "regular");
  data.set_int64("sz", RoundSize(size));
  raise("syncShareLink", "created", &data, false, kSourceShareLink);
}

void Stat::ReportShareLinkAdded(const char* link, bool added, const char* reason) {
  // Only successful additions are counted, but the event goes for either result.
  if (added) grow("la");
  const uint32_t id = GetLinkId(link);
  if (id == 0) return;
  BencEntity data;
  data.init_dict();
  data.set_int64("lid", id);
  data.set_bool("added", added);
  data.set_string_utf8("reason", reason ? reason : "");
  raise("syncShareLink", "added", &data, false, kSourceShareLink);
}

void Stat::ReportShareLinkApproved(const char* link, bool approved) {
  const uint32_t id = GetLinkId(link);
  if (id == 0) return;
  BencEntity data;
  data.init_dict();
  data.set_int64("lid", id);
  data.set_bool("approved", approved);
  raise("syncShareLink", "approved", &data, false, kSourceShareLink);
}

void Stat::ReportModeChanged(bool selective, bool clear_contents) {
  BencEntity data;
  data.init_dict();
  data.set_bool("mode", selective);
  data.set_bool("m", clear_contents);
  raise("syncSS", "changeMode", &data);
}

void Stat::ReportFileAction(const char* action) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const int64_t t = now();
    // The first file action always sends. Later ones within kFileActionPeriod seconds of the last
    // one sent are dropped without being counted.
    if (s.last_file_action != 0 && t - s.last_file_action < kFileActionPeriod) return;
    s.last_file_action = t;
  }
  BencEntity data;
  data.init_dict();
  data.set_string_utf8("fa", action ? action : "");
  raise("syncSS", "fileAction", &data);
}

void Stat::ReportMasterFolderCreated(const char* kind) {
  BencEntity data;
  data.init_dict();
  data.set_string_utf8("t", kind ? kind : "");
  raise("syncMF", "create", &data);
}

void Stat::CountRefusedAddition() { grow("eaf"); }
void Stat::CountRefusedNesting() { grow("enf"); }

void Stat::AddForeignUdpBytes(uint64_t bytes) {
  // Counted both here and in the lower layers' direct total.
  state().foreign_udp += bytes;
  usage_count(UsageCounter::kDirect, bytes);
}

void Stat::AddTransferredBytes(uint64_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Also stamps last_data_time, which "odeu" compares against a day.
  add_to(s.counters["data"], saturated(bytes));
  s.last_data_time = now();
}

uint64_t Stat::RefusedAdditions() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint64_t>(counter(s, "eaf"));
}

uint64_t Stat::RefusedNestings() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<uint64_t>(counter(s, "enf"));
}

uint64_t Stat::ForeignUdpBytes() { return state().foreign_udp; }

void Stat::CountUsage(const char* key) {
  if (key) grow(key);
}

uint64_t Stat::UsageCount(const char* key) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int64_t v = key ? counter(s, key) : 0;
  // A negative counter reads as 0.
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

uint64_t Stat::EventCount(const char* category, const char* action) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.raised.find(std::string(category) + "/" + action);
  return it == s.raised.end() ? 0 : it->second;
}

void Stat::AddUsageRecord(BencEntity& data) {
  State& s = state();
  const HostFacts facts = ask_host(true);
  std::lock_guard<std::mutex> lock(s.mutex);
  // A `data` that is not a dictionary is replaced by an empty one first.
  if (!data.is_dict()) data.init_dict();
  add_usage_record(s, data, facts);
}

// Returns to the state before LoadState, including the lower layers' grown counters. process_start
// is kept.
void Stat::ResetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counters.clear();
  s.last_data_time = 0;
  s.loaded = false;
  s.queueing = true;
  s.last_basic_time = 0;
  s.basic_made = false;
  s.last_file_action = 0;
  s.shutdown_time = 0;
  s.queue.clear();
  s.timings = Timings();
  s.raised.clear();
  s.reported_server = "(never)";
  s.foreign_udp = 0;
  s.pending = 0;
  for (UsageCounter c : kGrown) usage_set(c, 0);
}
