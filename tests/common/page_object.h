// A script object of a page, as the web view glue hands it to the native
// side: properties by name (a map of name -> variant), ids given out in order
// of first request (1, 2, ...), every name accepted, a name without a value
// read as the empty variant, writes stored. It counts its reads and its
// references, so tests see what a member read and that nothing leaks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop/IDispatchEx.h"
#include "desktop/OleUtils.h"

class PageObject : public IDispatchEx {
 public:
  static OleRef<PageObject> Make() { return OleRef<PageObject>::Adopt(new PageObject()); }

  PageObject& Set(const std::string& name, const char* text) {
    OleVariantSetString(&slot(name), text);
    return *this;
  }
  PageObject& SetInt(const std::string& name, int32_t value) {
    OleVariantSetInt(&slot(name), value);
    return *this;
  }
  PageObject& SetBool(const std::string& name, bool value) {
    OleVariantSetBool(&slot(name), value);
    return *this;
  }
  // The value written to or set for a name (empty when none).
  const OleVariant& Get(const std::string& name) { return slot(name); }
  int reads = 0;
  int refs() const { return refs_; }

  OleResult QueryInterface(const OleGuid& iid, void** out) override {
    if (iid == kIidIUnknown || iid == kIidIDispatch || iid == kIidIDispatchEx) {
      *out = this;
      AddRef();
      return kOleOk;
    }
    return kOleNoInterface;
  }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  OleResult GetTypeInfoCount(uint32_t*) override { return kOleOk; }
  OleResult GetTypeInfo(uint32_t, uint32_t, void**) override { return kOleOk; }
  OleResult GetIDsOfNames(const OleGuid&, const char** names, uint32_t count, uint32_t, int32_t* ids) override {
    for (uint32_t n = 0; n < count; n++) ids[n] = id_of(names[n]);
    return kOleOk;
  }
  OleResult Invoke(int32_t id, const OleGuid&, uint32_t, uint16_t flags, OleDispParams* params, OleVariant* result,
                   OleExcepInfo*, uint32_t*) override {
    if (id < 1 || size_t(id) > names_.size()) return kOleMemberNotFound;
    OleVariant& value = slot(names_[id - 1]);
    if (flags == kDispatchPropertyPut) {
      if (!params || params->arg_count != 1) return kOleBadParamCount;
      return OleVariantCopy(&value, &params->args[0]);
    }
    reads++;
    return result ? OleVariantCopy(result, &value) : kOleOk;
  }
  OleResult DeleteMemberByDispID(int32_t) override { return kOleOk; }
  OleResult DeleteMemberByName(const char*, uint32_t) override { return kOleOk; }
  OleResult GetDispID(const char* name, uint32_t, int32_t* id) override {
    *id = id_of(name);
    return kOleOk;
  }
  OleResult GetMemberName(int32_t, char**) override { return kOleOk; }
  OleResult GetMemberProperties(int32_t, uint32_t, uint32_t*) override { return kOleOk; }
  OleResult GetNameSpaceParent(IUnknown**) override { return kOleOk; }
  OleResult GetNextDispID(uint32_t, int32_t, int32_t*) override { return kOleFalse; }
  OleResult InvokeEx(int32_t id, uint32_t locale, uint16_t flags, OleDispParams* params, OleVariant* result,
                     OleExcepInfo* excep, IUnknown*) override {
    return Invoke(id, kIidNull, locale, flags, params, result, excep, nullptr);
  }

 private:
  PageObject() = default;
  ~PageObject() override {
    for (auto& [name, value] : values_) OleVariantClear(&value);
  }
  int32_t id_of(const char* name) {
    for (size_t i = 0; i < names_.size(); i++) {
      if (names_[i] == name) return int32_t(i + 1);
    }
    names_.push_back(name);
    return int32_t(names_.size());
  }
  OleVariant& slot(const std::string& name) {
    id_of(name.c_str());
    auto [it, fresh] = values_.try_emplace(name);
    if (fresh) OleVariantInit(&it->second);
    return it->second;
  }

  int32_t refs_ = 1;
  std::vector<std::string> names_;
  std::map<std::string, OleVariant> values_;
};

// The parameter block of a script call whose arguments are the given
// variants (first argument first); it owns copies and clears them.
class PageCall {
 public:
  explicit PageCall(std::vector<OleVariant> args) : args_(args.rbegin(), args.rend()) {
    block_ = {args_.empty() ? nullptr : args_.data(), nullptr, uint32_t(args_.size()), 0};
  }
  // One argument: the object.
  explicit PageCall(PageObject* object) {
    OleVariant v;
    OleVariantInit(&v);
    OleVariantSetDispatch(&v, object);
    args_.push_back(v);
    block_ = {args_.data(), nullptr, 1, 0};
  }
  ~PageCall() { OleClearVariants(args_.data(), uint32_t(args_.size())); }
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  OleDispParams* block() { return &block_; }

 private:
  std::vector<OleVariant> args_;
  OleDispParams block_{};
};

inline OleVariant page_string(const char* text) {
  OleVariant v;
  OleVariantInit(&v);
  OleVariantSetString(&v, text);
  return v;
}
inline OleVariant page_int(int32_t value) {
  OleVariant v;
  OleVariantInit(&v);
  OleVariantSetInt(&v, value);
  return v;
}
inline OleVariant page_bool(bool value) {
  OleVariant v;
  OleVariantInit(&v);
  OleVariantSetBool(&v, value);
  return v;
}
