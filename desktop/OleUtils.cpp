// The shared value functions of scripted calls: variants, heap strings,
// arrays of variants and exception records.
#include "desktop/OleUtils.h"

#include <cstdlib>
#include <cstring>

#include "desktop/IDispatchEx.h"
#include "foundation/templates.h"

// The comparison is byte for byte. The static_assert below confirms 4+2+2+8 bytes with no padding
// that could differ.
bool operator==(const OleGuid& a, const OleGuid& b) { return memcmp(&a, &b, sizeof(OleGuid)) == 0; }

static_assert(sizeof(OleGuid) == 16, "an interface id is 16 bytes");

void OleVariantInit(OleVariant* variant) {
  if (variant) memset(variant, 0, sizeof(*variant));
}

char* OleStringDup(const char* text) {
  if (!text) return nullptr;
  // The terminator is counted and copied. A null input, or a failed allocation, gives null.
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

OleResult OleStringFree(char* text) {
  free(text);
  return kOleOk;
}

OleResult OleVariantCopy(OleVariant* destination, const OleVariant* source) {
  if (!destination || !source) return kOleInvalidArg;
  // Self-copy returns early, because clearing the destination would otherwise free the source's
  // payload first.
  if (destination == source) return kOleOk;
  OleResult cleared = OleVariantClear(destination);
  if (OleFailed(cleared)) return cleared;
  switch (source->vt) {
    case kVtEmpty:
    case kVtNull: break;
    case kVtI2:
    // Every 16-bit type is copied through one 16-bit member, every 32-bit type through ui4, and
    // every 64-bit type through ui8.
    case kVtBool: destination->boolean = source->boolean; break;
    case kVtI4:
    case kVtR4:
    case kVtUI4:
    case kVtInt: destination->ui4 = source->ui4; break;
    case kVtR8:
    case kVtI8:
    case kVtUI8: destination->ui8 = source->ui8; break;
    case kVtUI1: destination->ui1 = source->ui1; break;
    case kVtString: destination->str = OleStringDup(source->str); break;
    case kVtDispatch:
    case kVtUnknown:
      destination->unk = source->unk;
      // A copied interface pointer gets its own reference, which the destination's clear later
      // releases.
      if (destination->unk) destination->unk->AddRef();
      break;
    default:
      // No copy rule (arrays among them): the destination stays empty rather
      // than claiming a value it does not own.
      qv_assert(false);
      return kOleFail;
  }
  destination->vt = source->vt;
  // The reserved bytes travel with the value, so the copy matches the source in all 16 bytes.
  memcpy(destination->reserved, source->reserved, sizeof(destination->reserved));
  return kOleOk;
}

OleResult OleVariantClear(OleVariant* variant) {
  if (!variant) return kOleOk;
  OleResult result = kOleOk;
  switch (variant->vt) {
    case kVtString: free(variant->str); break;
    case kVtDispatch:
    case kVtUnknown:
      if (variant->unk) variant->unk->Release();
      break;
    case kVtArray:
    // A failure from destroying the array is returned, but the variant is still zeroed below.
    case kVtVariantArray: result = OleArrayDestroy(variant->array); break;
    case kVtEmpty:
    case kVtNull:
    case kVtI2:
    case kVtI4:
    case kVtR4:
    case kVtR8:
    case kVtBool:
    case kVtUI1:
    case kVtUI4:
    case kVtI8:
    case kVtUI8:
    case kVtInt:
    case kVtVoid: break;
    default:
      qv_assert(false);
      result = kOleFail;
      break;
  }
  // The whole variant is zeroed whatever the type, including an unknown one, and is left as
  // kVtEmpty.
  memset(variant, 0, sizeof(*variant));
  return result;
}

void OleClearVariants(OleVariant* variants, uint32_t count) {
  if (!variants) return;
  for (uint32_t i = 0; i < count; i++) OleVariantClear(&variants[i]);
}

void OleVariantSetString(OleVariant* variant, const char* text) {
  if (!variant) return;
  OleVariantClear(variant);
  variant->vt = kVtString;
  // Null text is stored as an empty string, so a string variant never holds null from this setter.
  variant->str = OleStringDup(text ? text : "");
}

void OleVariantSetInt(OleVariant* variant, int32_t value) {
  if (!variant) return;
  OleVariantClear(variant);
  variant->vt = kVtI4;
  variant->i4 = value;
}

void OleVariantSetBool(OleVariant* variant, bool value) {
  if (!variant) return;
  OleVariantClear(variant);
  variant->vt = kVtBool;
  variant->boolean = value ? kOleTrue : 0;
}

void OleVariantSetDispatch(OleVariant* variant, IDispatch* object) {
  if (!variant) return;
  OleVariantClear(variant);
  variant->vt = kVtDispatch;
  variant->disp = object;
  if (object) object->AddRef();
}

static uint64_t element_total(const OleArray* array) {
  // Zero dimensions give 0 elements; otherwise the result is the product of the counts. For
  // example, bounds {3,…},{4,…} give 12.
  uint64_t total = array->dims ? 1 : 0;
  for (uint16_t d = 0; d < array->dims; d++) total *= array->bounds[d].count;
  return total;
}

OleArray* OleArrayCreateVariants(uint32_t count, int32_t lower) {
  // calloc zeroes every variant, so all elements start as kVtEmpty. With count 0, data stays null.
  OleArray* array = static_cast<OleArray*>(calloc(1, sizeof(OleArray)));
  if (!array) return nullptr;
  array->dims = 1;
  array->features = kOleArrayOfVariants;
  array->element_size = sizeof(OleVariant);
  array->bounds[0] = {count, lower};
  if (count) {
    array->data = calloc(count, sizeof(OleVariant));
    if (!array->data) {
      free(array);
      return nullptr;
    }
  }
  return array;
}

OleResult OleArrayDestroy(OleArray* array) {
  if (!array) return kOleOk;
  OleResult result = kOleOk;
  // Every element is cleared even after one fails, and the last failure is the one returned.
  // Arrays with features 0 hold plain bytes and are only freed.
  if (array->features == kOleArrayOfVariants) {
    OleVariant* elements = static_cast<OleVariant*>(array->data);
    const uint64_t total = elements ? element_total(array) : 0;
    for (uint64_t i = 0; i < total; i++) {
      OleResult r = OleVariantClear(&elements[i]);
      if (OleFailed(r)) result = r;
    }
  } else if (array->features != 0) {
    qv_assert(false);
  }
  free(array->data);
  free(array);
  return result;
}

OleResult OleArrayGetElement(OleArray* array, const int32_t* indices, void* out) {
  if (!array || !indices || !out || !array->data) return kOleInvalidArg;
  uint64_t flat = 0;
  for (uint16_t d = 0; d < array->dims; d++) {
    const OleArrayBound& b = array->bounds[d];
    const int64_t index = indices[d];
    // The test is done in 64 bits so that lower + count cannot overflow. The index runs from the
    // first dimension as most significant. For example, with bounds {3,0},{4,1} and indices {2,3},
    // flat = 2, then 2*4 + (3-1) = 10.
    if (index < b.lower || index >= int64_t(b.lower) + b.count) return kOleBadIndex;
    flat = flat * b.count + uint64_t(index - b.lower);
  }
  // The lock count is raised only around the copy and lowered before returning, on success and on
  // failure alike.
  array->locks++;
  OleResult result = kOleOk;
  if (array->features == kOleArrayOfVariants) {
    result = OleVariantCopy(static_cast<OleVariant*>(out), static_cast<OleVariant*>(array->data) + flat);
  } else if (array->features == 0) {
    memcpy(out, static_cast<const uint8_t*>(array->data) + flat * array->element_size, array->element_size);
  } else {
    qv_assert(false);
    result = kOleFail;
  }
  array->locks--;
  return result;
}

int32_t OleArrayGetUBound(const OleArray* array, uint32_t dimension) {
  qv_assert(array != nullptr);
  qv_assert(dimension == 1);
  // Only dimension 1 is served; anything else, or a null array, gives -1. The value returned is
  // count plus lower.
  if (!array || dimension != 1 || array->dims < 1) return -1;
  return static_cast<int32_t>(int64_t(array->bounds[0].count) + array->bounds[0].lower);
}

void OleExcepInfoInit(OleExcepInfo* record) {
  if (record) memset(record, 0, sizeof(*record));
}

void OleExcepInfoClear(OleExcepInfo* record) {
  if (!record) return;
  free(record->source);
  free(record->description);
  free(record->help_file);
  // The three strings are freed, then the whole record is zeroed, so clearing it again frees
  // nothing.
  memset(record, 0, sizeof(*record));
}
