// Typed record keys (see MdFields.h).
#include "identity/MdFields.h"

#include <cstdint>

#include "foundation/bencoding.h"

bool ReadRecordInt(const BencEntity& dict, const char* key, int64_t* value) {
  const BencEntity* e = dict.find(key);
  if (!e) return true;
  if (!e->is_int()) return false;
  *value = e->as_int64();
  return true;
}

bool ReadRecordInt32(const BencEntity& dict, const char* key, int32_t* value) {
  int64_t wide = *value;
  // A number that does not fit is refused like a wrong type: cut to 32 bits
  // it would read as another, valid value (a mode, a status).
  if (!ReadRecordInt(dict, key, &wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  *value = static_cast<int32_t>(wide);
  return true;
}

bool ReadRecordText(const BencEntity& dict, const char* key, qstring* value) {
  const BencEntity* e = dict.find(key);
  if (!e) return true;
  size_t length = 0;
  const char* bytes = e->is_string() ? e->get_bytes(&length) : nullptr;
  if (!bytes || length > kMaxRecordText) return false;
  *value = qstring(bytes, length);
  return true;
}

void WriteRecordInt(BencEntity& dict, const char* key, int64_t value) {
  dict.erase(key);
  dict.set_int64(key, value);
}

void WriteRecordText(BencEntity& dict, const char* key, const qstring& value) {
  dict.erase(key);
  dict.set_string(key, value.data(), static_cast<int64_t>(value.size()));
}
