// The value functions shared by both sides of a scripted call: variants
// (initialise, copy, clear), heap strings, arrays of variants and exception
// records. Strings and records are allocated with malloc, so that any side
// can free what another side made.
#pragma once

#include <cstdint>

#include "desktop/OleTypes.h"

void OleVariantInit(OleVariant* variant);
// A new heap copy; null stays null.
char* OleStringDup(const char* text);
OleResult OleStringFree(char* text);
// Clears the destination, then copies the source: strings are copied, objects
// gain a reference. Types without a copy rule (arrays among them) fail with
// kOleFail and leave the destination empty.
OleResult OleVariantCopy(OleVariant* destination, const OleVariant* source);
// Frees what the variant owns; it ends empty whatever the result (kOleFail
// for a type without a clear rule).
OleResult OleVariantClear(OleVariant* variant);
void OleClearVariants(OleVariant* variants, uint32_t count);

// The variant, cleared first, set to a value (strings copied, objects
// referenced).
void OleVariantSetString(OleVariant* variant, const char* text);
void OleVariantSetInt(OleVariant* variant, int32_t value);
void OleVariantSetBool(OleVariant* variant, bool value);
void OleVariantSetDispatch(OleVariant* variant, IDispatch* object);

// A one-dimensional array of `count` empty variants starting at index
// `lower` (for the conversions of script arrays).
OleArray* OleArrayCreateVariants(uint32_t count, int32_t lower);
// Clears every variant of an array of variants, then frees the data and the
// record; the code of the last element that failed, else 0.
OleResult OleArrayDestroy(OleArray* array);
// One element by its index in each dimension: an array of variants copies
// it into the variant `out` (OleVariantCopy), a plain array copies its
// element-size bytes. kOleBadIndex outside the bounds.
OleResult OleArrayGetElement(OleArray* array, const int32_t* indices, void* out);
// The first index after the last valid one of dimension 1 (the only one
// supported).
int32_t OleArrayGetUBound(const OleArray* array, uint32_t dimension);

void OleExcepInfoInit(OleExcepInfo* record);
// Frees the three strings; the record ends empty.
void OleExcepInfoClear(OleExcepInfo* record);
