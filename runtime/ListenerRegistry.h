// Lists of registered listeners (the sync manager's global list of core
// listeners, each folder's copy, the UI listeners) and the walk that delivers
// an event to each of them in registration order.
//
// A listener may add or remove registrations, its own included, while it is
// being called: a removed listener is not called again in that walk, the
// walk goes on with the listeners that follow it, and it never goes past the
// end of the list. A walk also ends safely when its list is destroyed by a
// handler.
//
// The registration being called is recorded process-wide, so that a crash
// report can name the last callback used. Callers hold the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/templates.h"

// A registration's name and listener address, as the last-delivery record
// keeps them.
class ListenerRecordBase {
 public:
  ListenerRecordBase(const void* address, const char* name) : address_(address), name_(name) {}
  // Clears the last-delivery record when it refers to this registration.
  virtual ~ListenerRecordBase();
  ListenerRecordBase(const ListenerRecordBase&) = delete;
  ListenerRecordBase& operator=(const ListenerRecordBase&) = delete;

  const char* name() const { return name_.c_str(); }
  const void* address() const { return address_; }

 private:
  const void* address_;
  qstring name_;
};

// One registration: the listener (not owned) and the name it was registered
// under.
template <typename T>
class Listener : public ListenerRecordBase {
 public:
  Listener(T listener, const char* name) : ListenerRecordBase(listener, name), listener_(listener) {}
  T listener() const { return listener_; }

 private:
  T listener_;
};

// The registration whose listener is being called (or was called last and
// still exists); null when none.
const ListenerRecordBase* last_delivery_record();
void set_last_delivery_record(const ListenerRecordBase* record);
// "Last used callback is '%s' 0x%x" for a crash report; empty when no record.
qstring last_used_callback_text();

template <typename T>
class ListenerRegistry {
 public:
  ListenerRegistry() = default;
  // A copy holds registrations of its own with the same listeners and names
  // (a raiser that must not see changes made during its walk walks a copy).
  ListenerRegistry(const ListenerRegistry& other) {
    for (const auto& r : other.records_) records_.push_back(std::make_unique<Record>(r->listener(), r->name()));
  }
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;
  ~ListenerRegistry() {
    for (Walk* w = walks_; w; w = w->outer) w->list_gone = true;
  }

  // False for a null listener or one that is already registered.
  bool Add(T* listener, const char* name) {
    if (!listener || Contains(listener)) return false;
    records_.push_back(std::make_unique<Record>(listener, name));
    return true;
  }

  // Removes the listener's registration; false when it has none.
  bool Remove(T* listener) {
    for (size_t i = 0; i < records_.size(); i++) {
      if (records_[i]->listener() != listener) continue;
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
      // Walks in progress stay on the listener that follows.
      for (Walk* w = walks_; w; w = w->outer)
        if (static_cast<int64_t>(i) <= w->index) w->index--;
      return true;
    }
    return false;
  }

  bool Contains(T* listener) const {
    for (const auto& r : records_)
      if (r->listener() == listener) return true;
    return false;
  }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // Calls fn(listener, name) for every registration, in order (for copying
  // the registrations into another list).
  template <typename Fn>
  void ForEachRegistration(Fn fn) const {
    for (const auto& r : records_) fn(r->listener(), r->name());
  }

  // Calls fn(listener) for every registration, in order; see the top of the
  // file for what a handler may change meanwhile.
  template <typename Fn>
  void Deliver(Fn fn) {
    Walk walk;
    walk.outer = walks_;
    walks_ = &walk;
    for (walk.index = 0; walk.index < static_cast<int64_t>(records_.size()); walk.index++) {
      Record* record = records_[static_cast<size_t>(walk.index)].get();
      set_last_delivery_record(record);
      fn(record->listener());
      if (walk.list_gone) return;
    }
    walks_ = walk.outer;
  }

 private:
  using Record = Listener<T*>;
  struct Walk {
    int64_t index = 0;
    bool list_gone = false;
    Walk* outer = nullptr;
  };

  // Records stay where they are while the list changes, so the last-delivery
  // record may point at one.
  std::vector<std::unique_ptr<Record>> records_;
  Walk* walks_ = nullptr;  // innermost walk in progress
};
