// The process-wide last-delivery record of listener walks.
#include "runtime/ListenerRegistry.h"

#include <atomic>

#include "runtime/LastCallbackText.h"

namespace {

// Written under the core lock; read by a crash report from any thread.
std::atomic<const ListenerRecordBase*> g_last_delivery{nullptr};

}  // namespace

// The record is cleared only while it still names this registration, so a newer record set by
// another walk stays, and a crash report never reads a destroyed name.
ListenerRecordBase::~ListenerRecordBase() {
  const ListenerRecordBase* self = this;
  g_last_delivery.compare_exchange_strong(self, nullptr);
}

const ListenerRecordBase* last_delivery_record() { return g_last_delivery.load(); }

void set_last_delivery_record(const ListenerRecordBase* record) { g_last_delivery.store(record); }

// Uses no lock and no allocation; bytes are copied one at a time and stop at cap - 1, leaving room
// for the NUL.
size_t last_used_callback_text_into(char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  size_t n = 0;
  auto put = [&](const char* text, size_t length) {
    for (size_t i = 0; i < length && n + 1 < cap; i++) out[n++] = text[i];
  };
  const ListenerRecordBase* r = g_last_delivery.load();
  if (r) {
    const char* name = r->name();
    size_t name_length = 0;
    while (name_length < 256 && name[name_length]) name_length++;
    // Only the low 32 bits are printed; the digits are written from the right and the do-while
    // keeps a zero address as "0".
    auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->address()));
    char hex[8];
    size_t digits = 0;
    do {
      hex[sizeof hex - 1 - digits++] = "0123456789abcdef"[address & 0xF];
      address >>= 4;
    } while (address != 0);
    put("Last used callback is '", 23);
    put(name, name_length);
    put("' 0x", 4);
    put(hex + sizeof hex - digits, digits);
  }
  out[n] = '\0';
  return n;
}

qstring last_used_callback_text() {
  // 320 bytes hold the 23-byte prefix, a name of at most 256 bytes, the 4-byte separator, 8 digits
  // and the NUL.
  char text[320];
  size_t n = last_used_callback_text_into(text, sizeof text);
  return qstring(text, n);
}
