// The process-wide last-delivery record of listener walks.
#include "runtime/ListenerRegistry.h"

#include <atomic>

#include "foundation/strfmt.h"

namespace {

// Written under the core lock; read by a crash report from any thread.
std::atomic<const ListenerRecordBase*> g_last_delivery{nullptr};

}  // namespace

ListenerRecordBase::~ListenerRecordBase() {
  const ListenerRecordBase* self = this;
  g_last_delivery.compare_exchange_strong(self, nullptr);
}

const ListenerRecordBase* last_delivery_record() { return g_last_delivery.load(); }

void set_last_delivery_record(const ListenerRecordBase* record) { g_last_delivery.store(record); }

qstring last_used_callback_text() {
  const ListenerRecordBase* r = g_last_delivery.load();
  if (!r) return qstring();
  qstring text;
  string_fmt(text, "Last used callback is '%s' 0x%x", r->name(),
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->address())));
  return text;
}
