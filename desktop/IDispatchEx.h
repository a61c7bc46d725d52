// The dispatch interfaces a script object is reached through: reference
// counting, members looked up by name and invoked by id with a parameter
// block of variants, and the enumeration of members. The script bridge
// implements them (over IDispatchExBase); the web view glue implements them
// over the page's own objects.
#pragma once

#include <cstdint>

#include "desktop/OleTypes.h"

class IUnknown {
 public:
  virtual OleResult QueryInterface(const OleGuid& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  // Destroys the object when the count reaches 0; the new count.
  virtual int32_t Release() = 0;

 protected:
  // Objects go through Release only.
  virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  virtual OleResult GetTypeInfoCount(uint32_t* count) = 0;
  virtual OleResult GetTypeInfo(uint32_t index, uint32_t locale, void** info) = 0;
  // Every name is resolved; an unknown one gets id 0 and makes the result
  // kOleUnknownName.
  virtual OleResult GetIDsOfNames(const OleGuid& iid, const char** names, uint32_t count, uint32_t locale,
                                  int32_t* ids) = 0;
  virtual OleResult Invoke(int32_t id, const OleGuid& iid, uint32_t locale, uint16_t flags, OleDispParams* params,
                           OleVariant* result, OleExcepInfo* excep, uint32_t* arg_err) = 0;
};

class IDispatchEx : public IDispatch {
 public:
  virtual OleResult DeleteMemberByDispID(int32_t id) = 0;
  virtual OleResult DeleteMemberByName(const char* name, uint32_t flags) = 0;
  virtual OleResult GetDispID(const char* name, uint32_t flags, int32_t* id) = 0;
  // A new heap string (free with OleStringFree).
  virtual OleResult GetMemberName(int32_t id, char** name) = 0;
  virtual OleResult GetMemberProperties(int32_t id, uint32_t mask, uint32_t* properties) = 0;
  virtual OleResult GetNameSpaceParent(IUnknown** parent) = 0;
  // From id -1; kOleFalse after the last member.
  virtual OleResult GetNextDispID(uint32_t flags, int32_t id, int32_t* next) = 0;
  virtual OleResult InvokeEx(int32_t id, uint32_t locale, uint16_t flags, OleDispParams* params, OleVariant* result,
                             OleExcepInfo* excep, IUnknown* caller) = 0;
};

// One held reference to a dispatch object, released when this goes.
template <typename T>
class OleRef {
 public:
  OleRef() = default;
  // Takes over a reference the caller owns (a new object's first one).
  static OleRef Adopt(T* object) {
    OleRef r;
    r.object_ = object;
    return r;
  }
  // Adds a reference of its own.
  explicit OleRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  OleRef(const OleRef& other) : OleRef(other.object_) {}
  OleRef(OleRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  OleRef& operator=(OleRef other) noexcept {
    T* old = object_;
    object_ = other.object_;
    other.object_ = old;
    return *this;
  }
  ~OleRef() { reset(); }
  void reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
