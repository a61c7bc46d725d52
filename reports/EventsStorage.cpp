// The client history's pending events (see EventsStorage.h).
#include "reports/EventsStorage.h"

#include <algorithm>
#include <utility>

#include "foundation/FileGuard.h"
#include "foundation/FileUtil.h"
#include "foundation/GuardedFile.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"

namespace {

constexpr char kCachePrefix[] = "clienthistorycache/clienthistory";
constexpr size_t kCachePrefixLength = sizeof kCachePrefix - 1;
constexpr char kCacheSuffix[] = ".dat";
constexpr size_t kCacheSuffixLength = sizeof kCacheSuffix - 1;
// Fresh names drawn before a spill gives up (each collides with one chance
// in four billion per cache).
constexpr int kNameDraws = 64;
// A cache counts at most this many events in an index: a cache file larger
// than a state file may be is never read anyway, and the sum of all counts
// stays far from overflowing.
constexpr int64_t kMaxCacheEvents = static_cast<int64_t>(kMaxStateFileSize);

// -1 for an event without an integer id: one this program never made.
int64_t id_of(const BencEntity& event) {
  const BencEntity* id = event.find("id");
  return id && id->is_int() ? id->as_int64() : -1;
}

bool accept_any(const void*, size_t, void*) { return true; }

// The guarded writer leaves these beside a file.
const char* const kCopySuffixes[] = {"", ".new", ".old"};

}  // namespace

struct EventsStorage::Cache {
  qstring file_name;
  std::deque<BencEntity> events;  // only while loaded
  bool loaded = false;
  int64_t first_id = 0;
  int64_t last_id = 0;
  int64_t total_events = 0;
  bool dirty = false;

  // The count and the ids from the loaded events.
  void Recount() {
    total_events = static_cast<int64_t>(events.size());
    first_id = events.empty() ? 0 : id_of(events.front());
    last_id = events.empty() ? 0 : id_of(events.back());
  }
};

EventsStorage::EventsStorage(const qstring& directory) : directory_(directory) {}

EventsStorage::~EventsStorage() = default;

bool EventsStorage::IsCacheName(const qstring& name) {
  if (name.size() <= kCachePrefixLength + kCacheSuffixLength) return false;
  if (name.compare(0, kCachePrefixLength, kCachePrefix) != 0) return false;
  if (name.compare(name.size() - kCacheSuffixLength, kCacheSuffixLength, kCacheSuffix) != 0) return false;
  const size_t digits = name.size() - kCachePrefixLength - kCacheSuffixLength;
  if (digits > 8) return false;
  for (size_t i = kCachePrefixLength; i < kCachePrefixLength + digits; i++) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

qstring EventsStorage::PathOf(const Cache& cache) const { return qstring(directory_ + cache.file_name); }

std::vector<qstring> EventsStorage::CacheNames() const {
  std::vector<qstring> out;
  for (const auto& c : caches_) out.push_back(c->file_name);
  return out;
}

int64_t EventsStorage::Total() const {
  int64_t total = static_cast<int64_t>(memory_.size());
  for (const auto& c : caches_) total += c->total_events;
  return total;
}

void EventsStorage::Clear() {
  memory_.clear();
  caches_.clear();
}

// ---- adding and spilling ----

void EventsStorage::Add(BencEntity event) {
  memory_.push_back(std::move(event));
  if (memory_.size() > kMemoryCap) Spill();
}

qstring EventsStorage::DrawCacheName() const {
  for (int draw = 0; draw < kNameDraws; draw++) {
    uint32_t number = 0;
    if (number_source_) {
      number = number_source_();
    } else if (random_bytes(&number, sizeof number) != sizeof number) {
      number = random_u32();
    }
    qstring name = string_fmt("%s%x%s", kCachePrefix, number, kCacheSuffix);
    // A name is taken while a cache holds it (its file may not be written
    // yet) or any file of the guarded writer carries it: another cache's
    // events must never be written over.
    bool taken = false;
    for (const auto& c : caches_) taken = taken || c->file_name == name;
    for (const char* suffix : kCopySuffixes) taken = taken || !is_missing_path((directory_ + name + suffix).c_str());
    if (!taken) return name;
  }
  return qstring();
}

void EventsStorage::Spill() {
  qstring name = DrawCacheName();
  if (name.empty()) {
    // Keeping them in memory loses nothing; the next event tries again.
    log_error("client history: no free cache file name in %s, %u events stay in memory", directory_,
              static_cast<uint32_t>(memory_.size()));
    return;
  }
  auto cache = std::make_unique<Cache>();
  cache->file_name = name;
  cache->events.swap(memory_);
  cache->loaded = true;
  cache->dirty = true;
  cache->Recount();
  caches_.push_back(std::move(cache));
}

// ---- cache files ----

bool EventsStorage::LoadCache(Cache& cache) {
  if (cache.loaded) return true;
  qstring path = PathOf(cache);
  std::deque<BencEntity> events;
  int code = load_file_guarded(
      path.c_str(),
      [](const void* data, size_t length, void* out) {
        BencEntity list;
        const char* begin = static_cast<const char*>(data);
        if (length == 0 || list.parse(begin, begin + length) != begin + length || !list.is_list()) return false;
        auto* into = static_cast<std::deque<BencEntity>*>(out);
        into->clear();
        for (int64_t i = 0; i < list.list_size(); i++) {
          BencEntity* e = list.list_at(i);
          if (!e || !e->is_dict()) continue;
          // Ids this program never gives could overflow the counter.
          const int64_t id = id_of(*e);
          if (id >= 0 && id <= kMaxEventId) into->push_back(std::move(*e));
        }
        return true;
      },
      &events);
  if (code == GUARDED_NOT_LOADED) {
    log_info(4, "Failed to load cache file %s", path);
    return false;
  }
  cache.events.swap(events);
  cache.loaded = true;
  cache.dirty = false;
  const int64_t first = cache.first_id;
  const int64_t last = cache.last_id;
  const int64_t total = cache.total_events;
  cache.Recount();
  if (cache.total_events != total) log_info(4, "Invalid number of events in cache file %s", path);
  if (cache.total_events == total && (cache.first_id != first || cache.last_id != last))
    log_info(4, "Event ids in cache file %s differ from its index", path);
  return true;
}

bool EventsStorage::WriteCache(Cache& cache) {
  if (!create_directories((directory_ + "clienthistorycache/").c_str())) {
    log_error("client history: cannot create the cache folder in %s", directory_);
    return false;
  }
  CharBuffer out;
  out.append_char('l');
  for (const BencEntity& e : cache.events) e.serialize_to(out);
  out.append_char('e');
  qstring path = PathOf(cache);
  if (!save_file_guarded(path.c_str(), out.begin(), static_cast<size_t>(out.size()), accept_any, nullptr)) {
    log_error("client history: cannot write %s", path);
    return false;
  }
  cache.dirty = false;
  return true;
}

void EventsStorage::DropFirstCache() {
  if (caches_.empty()) return;
  qstring path = PathOf(*caches_.front());
  for (const char* suffix : kCopySuffixes) unlink_path((path + suffix).c_str());
  caches_.pop_front();
}

void EventsStorage::DropEmptyCaches() {
  while (!caches_.empty() && caches_.front()->total_events == 0) DropFirstCache();
}

void EventsStorage::UnloadLaterCaches() {
  for (size_t i = 1; i < caches_.size(); i++) {
    Cache& c = *caches_[i];
    if (!c.loaded) continue;
    // One that cannot be written keeps its events until it can.
    if (c.dirty && !WriteCache(c)) continue;
    c.events.clear();
    c.loaded = false;
  }
}

// ---- upload and acknowledgement ----

std::vector<BencEntity> EventsStorage::Take(size_t limit) {
  std::vector<BencEntity> out;
  for (;;) {
    DropEmptyCaches();
    if (caches_.empty()) break;
    Cache& c = *caches_.front();
    if (!LoadCache(c)) return out;
    // A file that held no events at all: it goes, the next one is offered.
    if (c.total_events == 0) continue;
    for (size_t i = 0; i < c.events.size() && out.size() < limit; i++) out.push_back(c.events[i]);
    return out;
  }
  for (size_t i = 0; i < memory_.size() && out.size() < limit; i++) out.push_back(memory_[i]);
  return out;
}

void EventsStorage::Acknowledge(int64_t id) {
  DropEmptyCaches();
  if (!caches_.empty()) {
    Cache& c = *caches_.front();
    // A cache that cannot be read has nothing to remove: it goes, so that a
    // lost file does not block the queue.
    LoadCache(c);
    bool removed = false;
    while (!c.events.empty() && id_of(c.events.front()) <= id) {
      c.events.pop_front();
      removed = true;
    }
    c.Recount();
    if (removed) c.dirty = true;
    if (c.total_events > 0) return;
    DropFirstCache();
    if (!caches_.empty()) LoadCache(*caches_.front());
    return;
  }
  while (!memory_.empty() && id_of(memory_.front()) <= id) memory_.pop_front();
}

// ---- the index in "clienthistory.dat" ----

bool EventsStorage::WriteImage(BencEntity& image) {
  BencEntity* events = image.set_list("events");
  for (const BencEntity& e : memory_) events->list_append(BencEntity(e));
  if (caches_.empty()) return true;
  BencEntity* index = image.set_list("cache");
  for (const auto& c : caches_) {
    if (c->loaded && c->dirty && !WriteCache(*c)) return false;
    if (c->total_events == 0) continue;
    BencEntity* entry = index->list_append_dict();
    entry->set_string("file_name", c->file_name.data(), static_cast<int64_t>(c->file_name.size()));
    entry->set_int64("first_id", c->first_id);
    entry->set_int64("last_id", c->last_id);
    entry->set_int64("total_events", c->total_events);
  }
  return true;
}

int64_t EventsStorage::ReadImage(BencEntity& image) {
  Clear();
  int64_t highest = -1;
  BencEntity* events = image.get_list("events");
  for (int64_t i = 0; events && i < events->list_size(); i++) {
    BencEntity* e = events->list_at(i);
    if (!e || !e->is_dict()) continue;
    const int64_t id = id_of(*e);
    if (id < 0 || id > kMaxEventId) {
      log_error("client history: skipped an event with id %Ld", id);
      continue;
    }
    if (id > highest) highest = id;
    memory_.push_back(std::move(*e));
  }
  BencEntity* index = image.get_list("cache");
  for (int64_t i = 0; index && i < index->list_size(); i++) {
    BencEntity* entry = index->list_at(i);
    if (!entry || !entry->is_dict()) continue;
    auto cache = std::make_unique<Cache>();
    cache->file_name = entry->get_string("file_name");
    cache->first_id = entry->get_int64("first_id", 0);
    cache->last_id = entry->get_int64("last_id", 0);
    cache->total_events = entry->get_int64("total_events", 0);
    // The name is checked before it is ever deleted: an index is a file
    // anything may have written, and it must not reach outside the cache
    // folder nor name one file twice.
    bool known = false;
    for (const auto& c : caches_) known = known || c->file_name == cache->file_name;
    if (!IsCacheName(cache->file_name) || known || cache->total_events <= 0 || cache->total_events > kMaxCacheEvents ||
        cache->first_id < 0 || cache->first_id > kMaxEventId || cache->last_id < 0 || cache->last_id > kMaxEventId) {
      log_error("client history: skipped cache entry %u of the index", static_cast<uint32_t>(i));
      continue;
    }
    caches_.push_back(std::move(cache));
  }
  if (!caches_.empty() && caches_.back()->last_id > highest) {
    // The caches are newer than what memory held: memory is stale.
    memory_.clear();
    highest = caches_.back()->last_id;
  }
  if (!caches_.empty() && LoadCache(*caches_.front())) {
    // Its file may hold more than its index says.
    for (const BencEntity& e : caches_.front()->events) highest = std::max(highest, id_of(e));
  }
  return highest;
}
