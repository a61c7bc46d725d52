// The table-driven dispatch object: member lookup, enumeration, reference
// counting and the reading of named script arguments.
#include "desktop/IDispatchExBase.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "desktop/OleUtils.h"
#include "foundation/qvlog.h"

// The table is kept by pointer, not copied, so it must outlive the object.
IDispatchExBase::IDispatchExBase(const IDispatchExEnumerator* table, uint64_t count) : table_(table), count_(count) {}

IDispatchExBase::~IDispatchExBase() = default;

const IDispatchExEnumerator* IDispatchExBase::find(int32_t id) const {
  // The scan stops at count_ or at the first zero id, whichever comes first; entries after a
  // terminator are never seen.
  for (uint64_t i = 0; i < count_ && table_[i].id != 0; i++) {
    if (table_[i].id == id) return &table_[i];
  }
  return nullptr;
}

OleResult IDispatchExBase::QueryInterface(const OleGuid& iid, void** out) {
  if (!out) return kOleInvalidArg;
  // All four ids give the same pointer, and each successful query adds a reference the caller must
  // release.
  if (iid == kIidIUnknown || iid == kIidIDispatch || iid == kIidIDispatchEx || iid == kIidIDispatchExBase) {
    *out = this;
    AddRef();
    return kOleOk;
  }
  *out = nullptr;
  return kOleNoInterface;
}

// fetch_add returns the old count, so the result is the new one: from 1 it returns 2.
int32_t IDispatchExBase::AddRef() { return refs_.fetch_add(1) + 1; }

int32_t IDispatchExBase::Release() {
  // Only the call that takes the count from 1 to 0 deletes, and after that only the local copy is
  // used.
  const int32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

OleResult IDispatchExBase::GetTypeInfoCount(uint32_t*) {
  qv_assert(false);
  return kOleOk;
}

OleResult IDispatchExBase::GetTypeInfo(uint32_t, uint32_t, void**) {
  qv_assert(false);
  return kOleOk;
}

OleResult IDispatchExBase::GetIDsOfNames(const OleGuid&, const char** names, uint32_t count, uint32_t, int32_t* ids) {
  // With a count of 0, null arrays are accepted.
  if (count && (!names || !ids)) return kOleInvalidArg;
  OleResult result = kOleOk;
  for (uint32_t n = 0; n < count; n++) {
    // Each id is zeroed before its lookup and the loop goes on. For example, with names a and zz
    // where only a is known, the ids are a's id and 0, and the result is kOleUnknownName.
    ids[n] = 0;
    if (GetDispID(names[n], 0, &ids[n]) != kOleOk) {
      ids[n] = 0;
      result = kOleUnknownName;
    }
  }
  return result;
}

OleResult IDispatchExBase::DeleteMemberByDispID(int32_t) {
  qv_assert(false);
  return kOleOk;
}

OleResult IDispatchExBase::DeleteMemberByName(const char*, uint32_t) {
  qv_assert(false);
  return kOleOk;
}

OleResult IDispatchExBase::GetDispID(const char* name, uint32_t, int32_t* id) {
  if (!id) return kOleInvalidArg;
  if (!name) return kOleUnknownName;
  for (uint64_t i = 0; i < count_ && table_[i].id != 0; i++) {
    // strcmp makes the match exact and case-sensitive; the first match in table order wins, and
    // the flags are ignored.
    if (strcmp(table_[i].name, name) == 0) {
      *id = table_[i].id;
      return kOleOk;
    }
  }
  return kOleUnknownName;
}

OleResult IDispatchExBase::GetMemberName(int32_t id, char** name) {
  if (!name) return kOleInvalidArg;
  const IDispatchExEnumerator* e = find(id);
  if (!e) return kOleUnknownName;
  *name = OleStringDup(e->name);
  return kOleOk;
}

OleResult IDispatchExBase::GetMemberProperties(int32_t id, uint32_t, uint32_t* properties) {
  if (!properties) return kOleInvalidArg;
  const IDispatchExEnumerator* e = find(id);
  if (!e) return kOleUnknownName;
  *properties = e->properties;
  return kOleOk;
}

OleResult IDispatchExBase::GetNameSpaceParent(IUnknown**) {
  qv_assert(false);
  return kOleOk;
}

OleResult IDispatchExBase::GetNextDispID(uint32_t, int32_t id, int32_t* next) {
  if (!next) return kOleInvalidArg;
  // This walks the table in order. For a table with ids 5, 9, 0: -1 gives 5, 5 gives 9, and 9
  // gives kOleFalse.
  if (id == -1) {
    if (count_ == 0 || table_[0].id == 0) return kOleFalse;
    *next = table_[0].id;
    return kOleOk;
  }
  for (uint64_t i = 0; i < count_ && table_[i].id != 0; i++) {
    if (table_[i].id != id) continue;
    if (i + 1 >= count_ || table_[i + 1].id == 0) return kOleFalse;
    *next = table_[i + 1].id;
    return kOleOk;
  }
  // An id that is not in the table asserts and ends the enumeration.
  qv_assert(false);
  return kOleFalse;
}

OleResult IDispatchExBase::InvokeEx(int32_t id, uint32_t locale, uint16_t flags, OleDispParams* params,
                                    OleVariant* result, OleExcepInfo* excep, IUnknown*) {
  return Invoke(id, kIidNull, locale, flags, params, result, excep, nullptr);
}

OleResult IDispatchExBase::GetNamedParams(const OleDispParams* params, const char* const* names, const uint16_t* types,
                                          OleVariant* out, uint32_t count) {
  // The block must hold exactly one argument, a non-null dispatch object.
  if (!params || params->arg_count != 1 || !params->args || params->args[0].vt != kVtDispatch ||
      !params->args[0].disp) {
    return kOleBadParamCount;
  }
  if (count && (!names || !types || !out)) return kOleBadParamCount;
  IDispatch* object = params->args[0].disp;
  std::vector<int32_t> ids(count);
  // All names are resolved before any value is read, so a missing name fails before out is
  // touched.
  for (uint32_t n = 0; n < count; n++) {
    const char* name = names[n];
    if (object->GetIDsOfNames(kIidNull, &name, 1, 0, &ids[n]) != kOleOk) return kOleBadParamCount;
  }
  for (uint32_t n = 0; n < count; n++) {
    OleDispParams none = {nullptr, nullptr, 0, 0};
    OleResult r = object->Invoke(ids[n], kIidNull, 0, kDispatchPropertyGet, &none, &out[n], nullptr, nullptr);
    // The type must match exactly; for example, a number where a string is expected fails, and the
    // values read earlier stay in out.
    if (OleFailed(r) || out[n].vt != types[n]) return kOleBadParamCount;
  }
  return kOleOk;
}

OleResult IDispatchExBase::RedirectParams(IDispatchEx* source, IDispatch* destination) {
  if (!source || !destination) return kOleBadParamCount;
  std::map<std::string, int32_t> members;  // ordered by name
  OleResult result = kOleOk;
  int32_t id = -1;
  // Each round writes the next id back into id. The loop ends at the first non-OK answer, which
  // stays the result when the source has no members.
  while ((result = source->GetNextDispID(kDispatchPropertyGet, id, &id)) == kOleOk) {
    char* name = nullptr;
    OleResult named = source->GetMemberName(id, &name);
    if (OleFailed(named)) return named;
    // A null name is keyed as empty; when two members share a name, the later id is kept.
    members[name ? name : ""] = id;
    OleStringFree(name);
  }
  for (const auto& [name, source_id] : members) {
    const char* text = name.c_str();
    int32_t destination_id = 0;
    if (destination->GetIDsOfNames(kIidNull, &text, 1, 0, &destination_id) != kOleOk) {
      log_error("RedirectParams error: param \"%s\" not found in destination dispatcher", text);
      // A skipped name leaves the result unchanged.
      continue;
    }
    OleVariant value;
    OleVariantInit(&value);
    OleDispParams none = {nullptr, nullptr, 0, 0};
    if (OleFailed(source->Invoke(source_id, kIidNull, 0, kDispatchPropertyGet, &none, &value, nullptr, nullptr))) {
      log_error("RedirectParams error: can't get param \"%s\" from source dispatcher", text);
      OleVariantClear(&value);
      continue;
    }
    OleDispParams one = {&value, nullptr, 1, 0};
    // Each write overwrites the result, so a later success hides an earlier failed write.
    result = destination->Invoke(destination_id, kIidNull, 0, kDispatchPropertyPut, &one, nullptr, nullptr, nullptr);
    OleVariantClear(&value);
  }
  return result;
}
