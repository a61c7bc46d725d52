// A dispatch object whose members come from a static table: everything of
// IDispatchEx but the invocation itself (names to ids, enumeration in table
// order, reference counting), plus reading a script call's named arguments
// from the one object the page passes. The script bridge derives from it.
#pragma once

#include <atomic>
#include <cstdint>

#include "desktop/IDispatchEx.h"

// One member of the table; id 0 ends the table.
struct IDispatchExEnumerator {
  const char* name;
  int32_t id;
  uint32_t properties;
};
constexpr uint32_t kMemberMethod = 0x100;
constexpr uint32_t kMemberProperty = 0x1;

class IDispatchExBase : public IDispatchEx {
 public:
  // `count`: entries including the terminator. A new object holds one
  // reference, its creator's.
  IDispatchExBase(const IDispatchExEnumerator* table, uint64_t count);

  OleResult QueryInterface(const OleGuid& iid, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  OleResult GetTypeInfoCount(uint32_t* count) override;
  OleResult GetTypeInfo(uint32_t index, uint32_t locale, void** info) override;
  OleResult GetIDsOfNames(const OleGuid& iid, const char** names, uint32_t count, uint32_t locale,
                          int32_t* ids) override;
  OleResult DeleteMemberByDispID(int32_t id) override;
  OleResult DeleteMemberByName(const char* name, uint32_t flags) override;
  OleResult GetDispID(const char* name, uint32_t flags, int32_t* id) override;
  OleResult GetMemberName(int32_t id, char** name) override;
  OleResult GetMemberProperties(int32_t id, uint32_t mask, uint32_t* properties) override;
  OleResult GetNameSpaceParent(IUnknown** parent) override;
  OleResult GetNextDispID(uint32_t flags, int32_t id, int32_t* next) override;
  // Invoke with the null interface id and no argument index.
  OleResult InvokeEx(int32_t id, uint32_t locale, uint16_t flags, OleDispParams* params, OleVariant* result,
                     OleExcepInfo* excep, IUnknown* caller) override;

  // Reads the named properties of the one dispatch object `params` holds
  // into `out` (count variants, each of the expected type). kOleBadParamCount
  // when the block is not exactly one object, a name is missing or a value
  // has another type; the caller clears `out` in every case.
  virtual OleResult GetNamedParams(const OleDispParams* params, const char* const* names, const uint16_t* types,
                                   OleVariant* out, uint32_t count);
  // Writes every readable member of `source` to the member of the same name
  // of `destination` (names in byte order); names the destination lacks and
  // values that cannot be read are logged and skipped. The code of the last
  // write.
  virtual OleResult RedirectParams(IDispatchEx* source, IDispatch* destination);

 protected:
  ~IDispatchExBase() override;

 private:
  const IDispatchExEnumerator* find(int32_t id) const;

  const IDispatchExEnumerator* table_;
  const uint64_t count_;
  std::atomic<int32_t> refs_{1};
  OleRef<IDispatch> held_;  // empty in this system
};
