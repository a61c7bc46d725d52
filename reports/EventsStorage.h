// The client history's pending events, oldest first: the newest ones in
// memory, older ones spilled into cache files of the storage folder
// ("clienthistorycache/clienthistory<hex>.dat"), all of them listed in
// "clienthistory.dat". Events are only copied out for an upload; they leave
// when the events server acknowledges their ids. Not locked: its owner
// (HistoryReporter) guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/bencoding.h"
#include "foundation/templates.h"

class EventsStorage {
 public:
  // Memory holds at most this many events; one more moves them all into a
  // new cache.
  static constexpr size_t kMemoryCap = 5000;
  // Events offered in one upload.
  static constexpr size_t kTakeLimit = 30;
  // Ids above this are not taken from a file: the counter could overflow.
  static constexpr int64_t kMaxEventId = INT64_MAX / 2;

  // `directory`: the storage folder, ending in "/".
  explicit EventsStorage(const qstring& directory);
  ~EventsStorage();
  EventsStorage(const EventsStorage&) = delete;
  EventsStorage& operator=(const EventsStorage&) = delete;

  // Appends an event (a dictionary with a rising "id").
  void Add(BencEntity event);
  // Copies of the oldest events, at most `limit`, all from one place: the
  // first cache that has events, else memory. Empty when that cache cannot
  // be read.
  std::vector<BencEntity> Take(size_t limit = kTakeLimit);
  // Drops the oldest events up to and including `id`: from the first cache
  // that has events (a cache left empty is deleted and the next one read),
  // else from memory.
  void Acknowledge(int64_t id);
  // Events pending in memory and every cache.
  int64_t Total() const;
  size_t MemoryCount() const { return memory_.size(); }
  size_t CacheCount() const { return caches_.size(); }
  // Cache file names relative to the storage folder, oldest first.
  std::vector<qstring> CacheNames() const;

  // Writes every cache but the first that changed and drops its events
  // from memory (uploads read only the first one).
  void UnloadLaterCaches();
  // Writes the caches that changed and adds "events" and, when there are
  // caches, "cache" (their index) to the dictionary. False when a cache
  // could not be written: it stays in memory and the image must not be
  // saved, or a restart would lose its events.
  bool WriteImage(BencEntity& image);
  // Replaces the content by "events" and "cache" of a "clienthistory.dat"
  // dictionary and reads the first cache. Returns the highest id held, or -1
  // when nothing is.
  int64_t ReadImage(BencEntity& image);
  // Forgets everything (files are left alone).
  void Clear();

  // Where cache file numbers come from (tests make names collide); unset:
  // the system's random source.
  void SetNumberSource(std::function<uint32_t()> source) { number_source_ = std::move(source); }

  // Whether the text is a cache file name this storage makes.
  static bool IsCacheName(const qstring& name);

 private:
  struct Cache;

  // Moves every memory event into a new cache.
  void Spill();
  // A name no cache and no file holds yet; empty when none was found.
  qstring DrawCacheName() const;
  qstring PathOf(const Cache& cache) const;
  bool LoadCache(Cache& cache);
  bool WriteCache(Cache& cache);
  // Deletes the cache's file and forgets it.
  void DropFirstCache();
  // Drops caches at the front that hold no events.
  void DropEmptyCaches();

  qstring directory_;
  std::deque<BencEntity> memory_;
  std::deque<std::unique_ptr<Cache>> caches_;
  std::function<uint32_t()> number_source_;
};
