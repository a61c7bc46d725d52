// The value types the script bridge and the web view glue exchange: variants,
// parameter blocks, arrays of variants, exception records, interface ids and
// result codes, laid out and numbered as OLE Automation does, so that both
// sides of a scripted call share one small value library (OleUtils.h).
#pragma once

#include <cstdint>

class IUnknown;
class IDispatch;

// A call's result: 0 success, 1 success with nothing further; any negative
// code is a failure.
using OleResult = int32_t;
constexpr OleResult kOleOk = 0;
constexpr OleResult kOleFalse = 1;
constexpr OleResult kOleNoInterface = static_cast<int32_t>(0x80004002u);
constexpr OleResult kOleInvalidArg = static_cast<int32_t>(0x80070057u);  // a required pointer is null
constexpr OleResult kOleFail = static_cast<int32_t>(0x80000008u);        // bad value type, member called wrongly
constexpr OleResult kOleMemberNotFound = static_cast<int32_t>(0x80020003u);
constexpr OleResult kOleUnknownName = static_cast<int32_t>(0x80020006u);    // unknown name or member id
constexpr OleResult kOleBadIndex = static_cast<int32_t>(0x8002000Bu);       // array index out of range
constexpr OleResult kOleBadParamCount = static_cast<int32_t>(0x8002000Eu);  // wrong number or type of parameters
inline bool OleFailed(OleResult r) { return r < 0; }

// Variant type codes.
enum OleVarType : uint16_t {
  kVtEmpty = 0,
  kVtNull = 1,
  kVtI2 = 2,
  kVtI4 = 3,
  kVtR4 = 4,
  kVtR8 = 5,
  kVtString = 8,    // heap UTF-8 C string owned by the variant
  kVtDispatch = 9,  // the variant holds one reference
  kVtBool = 11,     // 0 false, 0xFFFF true; any non-zero reads as true
  kVtUnknown = 13,  // the variant holds one reference
  kVtUI1 = 17,
  kVtUI4 = 19,
  kVtI8 = 20,
  kVtUI8 = 21,
  kVtInt = 22,
  kVtVoid = 24,
  kVtArray = 27,
  kVtVariantArray = 0x200C,
};
constexpr uint16_t kOleTrue = 0xFFFF;

struct OleArray;

struct OleVariant {
  uint16_t vt;
  uint8_t reserved[6];
  union {
    int16_t i2;
    int32_t i4;
    float r4;
    double r8;
    char* str;
    IDispatch* disp;
    IUnknown* unk;
    uint16_t boolean;
    uint8_t ui1;
    uint32_t ui4;
    int64_t i8;
    uint64_t ui8;
    OleArray* array;
  };
};
static_assert(sizeof(OleVariant) == 16, "a variant is 16 bytes");

// A call's arguments: the last argument first.
struct OleDispParams {
  OleVariant* args;
  int32_t* named_ids;
  uint32_t arg_count;
  uint32_t named_count;
};

// Invocation flags.
constexpr uint16_t kDispatchMethod = 1;
constexpr uint16_t kDispatchPropertyGet = 2;
constexpr uint16_t kDispatchPropertyPut = 4;

// Array record: elements stored with the first dimension most significant;
// `bounds` has one entry per dimension (the record is allocated that long).
struct OleArrayBound {
  uint32_t count;
  int32_t lower;
};
struct OleArray {
  uint16_t dims;
  uint16_t features;
  uint32_t element_size;
  uint32_t locks;
  void* data;
  OleArrayBound bounds[1];
};
constexpr uint16_t kOleArrayOfVariants = 0x0800;

// Exception record: only created empty and released here.
struct OleExcepInfo {
  uint16_t code;
  uint16_t reserved;
  char* source;
  char* description;
  char* help_file;
  uint32_t help_context;
  void* reserved_ptr;
  void* deferred_fill;
  int32_t scode;
};

// Interface id (GUID layout).
struct OleGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
bool operator==(const OleGuid& a, const OleGuid& b);

// Passed where an interface id is required but ignored.
constexpr OleGuid kIidNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// 00000000-0000-0000-C000-000000000046
constexpr OleGuid kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// 00020400-0000-0000-C000-000000000046
constexpr OleGuid kIidIDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// A6EF9860-C720-11D0-9337-00A0C90DCAA9
constexpr OleGuid kIidIDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
// DCE027DA-73D1-4F98-AE21-EF7142859625
constexpr OleGuid kIidIDispatchExBase = {0xDCE027DA, 0x73D1, 0x4F98, {0xAE, 0x21, 0xEF, 0x71, 0x42, 0x85, 0x96, 0x25}};
