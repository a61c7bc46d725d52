// Type-checked reading of the keys of a master-folder record. Other devices
// write these files: a key that is missing keeps the caller's default, a key
// of another type (or a text longer than the record allows, or a number
// outside a 32-bit field's range) fails the read,
// so the record is refused instead of being filled with a wrong value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class BencEntity;

// The longest text a record field holds.
constexpr size_t kMaxRecordText = 4096;

bool ReadRecordInt(const BencEntity& dict, const char* key, int64_t* value);
bool ReadRecordInt32(const BencEntity& dict, const char* key, int32_t* value);
bool ReadRecordText(const BencEntity& dict, const char* key, qstring* value);
// Replaces the key's value (a key that is present keeps nothing of its old
// value).
void WriteRecordInt(BencEntity& dict, const char* key, int64_t value);
void WriteRecordText(BencEntity& dict, const char* key, const qstring& value);
