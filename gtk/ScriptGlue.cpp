// The glue between page scripts and dispatch objects (see ScriptGlue.h).
#include "gtk/ScriptGlue.h"

#include <cmath>
#include <cstring>
#include <string>

#include "desktop/OleUtils.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"

namespace {

// 7C76F74B-BD9D-4A74-B635-7C9E0AD3A389: a page object behind a dispatch object.
constexpr OleGuid kIidIDisp2WebView = {0x7C76F74B, 0xBD9D, 0x4A74, {0xB6, 0x35, 0x7C, 0x9E, 0x0A, 0xD3, 0xA3, 0x89}};

// Shows a page object to native code as a dispatch object: names get ids on request and Invoke
// reads the named property through JavaScriptCore; it holds its own reference to the script object
// until its count reaches zero.
class IDisp2WebView : public IDispatchEx {
 public:
  explicit IDisp2WebView(JSCValue* object) : object_(JSC_VALUE(g_object_ref(object))) {}

  // Borrowed pointer; VariantToScriptValue takes its own reference before handing it on.
  JSCValue* script_object() const { return object_; }

  OleResult QueryInterface(const OleGuid& iid, void** out) override {
    if (!out) return kOleInvalidArg;
    // All four interfaces answer with this same pointer plus a reference; kIidIDisp2WebView is how
    // VariantToScriptValue recognises a wrapper.
    if (iid == kIidIUnknown || iid == kIidIDispatch || iid == kIidIDispatchEx || iid == kIidIDisp2WebView) {
      *out = this;
      AddRef();
      return kOleOk;
    }
    *out = nullptr;
    return kOleNoInterface;
  }
  // Main thread only: plain counts.
  int32_t AddRef() override { return ++count_; }
  // Deletes at zero; the destructor then drops the script object's reference.
  int32_t Release() override {
    int32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }
  OleResult GetTypeInfoCount(uint32_t*) override { return unsupported(); }
  OleResult GetTypeInfo(uint32_t, uint32_t, void**) override { return unsupported(); }
  // Any name is accepted: an unknown one is appended and gets the next id, so asking for "a", "b",
  // "a" answers 1, 2, 1, each id being its index in names_ plus one.
  OleResult GetIDsOfNames(const OleGuid&, const char** names, uint32_t count, uint32_t, int32_t* ids) override {
    if (count && (!names || !ids)) return kOleInvalidArg;
    for (uint32_t i = 0; i < count; i++) {
      std::string name = names[i] ? names[i] : "";
      size_t at = 0;
      while (at < names_.size() && names_[at] != name) at++;
      if (at == names_.size()) names_.push_back(name);
      ids[i] = static_cast<int32_t>(at + 1);
    }
    return kOleOk;
  }
  // Any id names a property to read; the page's objects are data here.
  OleResult Invoke(int32_t id, const OleGuid&, uint32_t, uint16_t, OleDispParams*, OleVariant* result, OleExcepInfo*,
                   uint32_t*) override {
    // Only ids handed out by GetIDsOfNames are valid; with two names known, 0 and 3 are refused.
    if (id < 1 || static_cast<size_t>(id) > names_.size()) {
      assert_failed(__FILE__, __LINE__);
      return kOleMemberNotFound;
    }
    if (!result) return kOleInvalidArg;
    // The old value is cleared before being replaced; the property read returns a new reference,
    // dropped after conversion.
    OleVariantClear(result);
    JSCValue* value = jsc_value_object_get_property(object_, names_[id - 1].c_str());
    ScriptValueToVariant(value, result);
    g_object_unref(value);
    return kOleOk;
  }
  OleResult DeleteMemberByDispID(int32_t) override { return unsupported(); }
  OleResult DeleteMemberByName(const char*, uint32_t) override { return unsupported(); }
  OleResult GetDispID(const char*, uint32_t, int32_t*) override { return unsupported(); }
  OleResult GetMemberName(int32_t, char**) override { return unsupported(); }
  OleResult GetMemberProperties(int32_t, uint32_t, uint32_t*) override { return unsupported(); }
  OleResult GetNameSpaceParent(IUnknown**) override { return unsupported(); }
  OleResult GetNextDispID(uint32_t, int32_t, int32_t*) override { return unsupported(); }
  OleResult InvokeEx(int32_t, uint32_t, uint16_t, OleDispParams*, OleVariant*, OleExcepInfo*, IUnknown*) override {
    return unsupported();
  }

 private:
  // Private so that only Release ends the object.
  ~IDisp2WebView() override { g_object_unref(object_); }
  static OleResult unsupported() {
    assert_failed(__FILE__, __LINE__);
    return kOleOk;
  }

  JSCValue* object_;
  int32_t count_ = 1;
  std::vector<std::string> names_;
};

// The length of the page's argument array; -1 beyond what any member takes
// (a sparse array's length is no count of values to make).
constexpr int32_t kMaxArguments = 16;
// A length of 3 gives 3; 17, a negative length or a non-number such as a missing property gives
// -1.
int32_t argument_count(JSCValue* args) {
  JSCValue* length_value = jsc_value_object_get_property(args, "length");
  double length = jsc_value_is_number(length_value) ? jsc_value_to_double(length_value) : -1;
  g_object_unref(length_value);
  return length >= 0 && length <= kMaxArguments ? static_cast<int32_t>(length) : -1;
}

JSCValue* number(JSCContext* context, double value) { return jsc_value_new_number(context, value); }

// A variant's value as JSON for the page's start-up copy of a property.
std::string variant_json(const OleVariant& v) {
  // Only booleans, 16- and 32-bit integers and strings are carried over; any other type, a double
  // for one, starts as undefined on the page.
  switch (v.vt) {
    case kVtBool: return v.boolean ? "true" : "false";
    case kVtI2: return std::to_string(v.i2);
    case kVtI4:
    case kVtInt: return std::to_string(v.i4);
    case kVtString: {
      // A null string is written as the empty string; BencEntity's JSON output supplies the quotes
      // and escapes.
      BencEntity text;
      text.init_text(v.str ? v.str : "");
      qstring json = text.to_json_string();
      return std::string(json.c_str(), json.size());
    }
    default: return "undefined";
  }
}

}  // namespace

void ScriptValueToVariant(JSCValue* value, OleVariant* out) {
  // Cleared first, so undefined, null and any value of an unhandled kind leave an empty variant.
  OleVariantClear(out);
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    OleVariantSetString(out, text);
    g_free(text);
  } else if (jsc_value_is_boolean(value)) {
    out->vt = kVtBool;
    out->boolean = jsc_value_to_boolean(value) ? 1 : 0;
  } else if (jsc_value_is_number(value)) {
    // The integer part, then clamped: 3.9 gives 3, -3.9 gives -3, 1e10 gives INT32_MAX and NaN
    // gives 0.
    double d = std::trunc(jsc_value_to_double(value));
    // Outside the 32-bit range (and NaN) the cast would be undefined.
    if (std::isnan(d)) d = 0;
    if (d > INT32_MAX) d = INT32_MAX;
    if (d < INT32_MIN) d = INT32_MIN;
    OleVariantSetInt(out, static_cast<int32_t>(d));
  } else if (jsc_value_is_object(value)) {
    IDispatchEx* object = MakeIDisp2WebView(value);
    out->vt = kVtDispatch;
    out->disp = object;  // the variant takes the first reference
  }
}

JSCValue* VariantToScriptValue(JSCContext* context, const OleVariant& v) {
  switch (v.vt) {
    // Every numeric type becomes a page number; 64-bit integers are converted to double, so values
    // beyond 2^53 lose precision.
    case kVtI2: return number(context, v.i2);
    case kVtI4:
    case kVtInt: return number(context, v.i4);
    case kVtR4: return number(context, v.r4);
    case kVtR8: return number(context, v.r8);
    case kVtUI1: return number(context, v.ui1);
    case kVtUI4: return number(context, v.ui4);
    case kVtI8: return number(context, static_cast<double>(v.i8));
    case kVtUI8: return number(context, static_cast<double>(v.ui8));
    // A null string pointer reaches the page as an empty string.
    case kVtString: return jsc_value_new_string(context, v.str ? v.str : "");
    case kVtBool: return jsc_value_new_boolean(context, v.boolean != 0);
    case kVtDispatch: {
      void* page = nullptr;
      // Only a wrapper made by MakeIDisp2WebView answers this interface; the reference
      // QueryInterface added is released once the script object has its own, and other native
      // objects become undefined.
      if (v.disp && v.disp->QueryInterface(kIidIDisp2WebView, &page) == kOleOk) {
        auto* wrapper = static_cast<IDisp2WebView*>(static_cast<IDispatchEx*>(page));
        JSCValue* object = JSC_VALUE(g_object_ref(wrapper->script_object()));
        wrapper->Release();
        return object;
      }
      return jsc_value_new_undefined(context);
    }
    case kVtArray:
    case kVtVariantArray: {
      // The pointer array owns a reference to each converted element and drops them all when
      // unreffed after the page array is built.
      GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
      // An array whose elements are not variants becomes an empty page array.
      if (v.array && (v.array->features & kOleArrayOfVariants)) {
        int32_t end = OleArrayGetUBound(v.array, 1);
        for (int32_t i = v.array->bounds[0].lower; i < end; i++) {
          OleVariant element;
          OleVariantInit(&element);
          if (OleArrayGetElement(v.array, &i, &element) != kOleOk) assert_failed(__FILE__, __LINE__);
          g_ptr_array_add(items, VariantToScriptValue(context, element));
          OleVariantClear(&element);
        }
      }
      JSCValue* array = jsc_value_new_array_from_garray(context, items);
      g_ptr_array_unref(items);
      return array;
    }
    case kVtEmpty:
    case kVtNull: return jsc_value_new_undefined(context);
    default: assert_failed(__FILE__, __LINE__); return jsc_value_new_undefined(context);
  }
}

IDispatchEx* MakeIDisp2WebView(JSCValue* object) { return new IDisp2WebView(object); }

// Walks the object's ids from -1 onward until GetNextDispID fails; a failed or null name also ends
// the walk, so later members are left out.
std::vector<PageMember> PageMembersOf(IDispatchEx* object) {
  std::vector<PageMember> members;
  int32_t id = -1;
  while (object->GetNextDispID(2, id, &id) == kOleOk) {
    char* name = nullptr;
    uint32_t properties = 0;
    if (object->GetMemberName(id, &name) != kOleOk || !name) break;
    PageMember m;
    m.name = name;
    OleStringFree(name);
    // The property bits decide the page's shape: 0x100 makes a method, 0x1 alone a readable
    // property whose current value is fetched once here.
    object->GetMemberProperties(id, 0x3FFF, &properties);
    m.properties = properties;
    if (!(properties & 0x100) && (properties & 0x1)) {
      OleVariant value;
      OleVariantInit(&value);
      OleDispParams none{nullptr, nullptr, 0, 0};
      // A failed read leaves value_json empty, which the page script turns into undefined.
      if (object->InvokeEx(id, 0, kDispatchPropertyGet, &none, &value, nullptr, nullptr) == kOleOk)
        m.value_json = variant_json(value);
      OleVariantClear(&value);
    }
    members.push_back(std::move(m));
  }
  return members;
}

JSCValue* CallFromPage(IDispatchEx* object, JSCValue* message) {
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_object(message)) return jsc_value_new_undefined(context);
  JSCValue* member = jsc_value_object_get_property(message, "member");
  JSCValue* flags_value = jsc_value_object_get_property(message, "flags");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  JSCValue* reply = nullptr;
  // A missing or non-numeric flags value becomes 0, which the check below never accepts.
  int32_t flags = jsc_value_is_number(flags_value) ? jsc_value_to_int32(flags_value) : 0;
  int32_t id = 0;
  char* name = jsc_value_is_string(member) ? jsc_value_to_string(member) : nullptr;
  bool known_flags = flags == kDispatchMethod || flags == kDispatchPropertyGet || flags == kDispatchPropertyPut;
  // Every check must pass before anything is invoked: a string member, one of the three flags, an
  // args array, a name the object knows and at most 16 arguments.
  if (name && known_flags && jsc_value_is_array(args) && object->GetDispID(name, 0, &id) == kOleOk &&
      argument_count(args) >= 0) {
    // The arguments, the last first.
    uint32_t count = static_cast<uint32_t>(argument_count(args));
    // Reversed into dispatch order: args [a, b, c] fill variants[2] = a, variants[1] = b,
    // variants[0] = c.
    std::vector<OleVariant> variants(count);
    for (uint32_t i = 0; i < count; i++) {
      OleVariantInit(&variants[count - 1 - i]);
      JSCValue* item = jsc_value_object_get_property_at_index(args, i);
      ScriptValueToVariant(item, &variants[count - 1 - i]);
      g_object_unref(item);
    }
    OleDispParams params{variants.data(), nullptr, count, 0};
    OleVariant result;
    OleVariantInit(&result);
    OleExcepInfo excep;
    OleExcepInfoInit(&excep);
    OleResult code = object->InvokeEx(id, 0, static_cast<uint16_t>(flags), &params, &result, &excep, nullptr);
    // A write answers true or false by the result code alone; a failed call or read leaves reply
    // null.
    if (flags == kDispatchPropertyPut)
      reply = jsc_value_new_boolean(context, !OleFailed(code));
    else if (!OleFailed(code))
      reply = VariantToScriptValue(context, result);
    OleVariantClear(&result);
    OleExcepInfoClear(&excep);
    OleClearVariants(variants.data(), count);
  }
  // Released on every path, accepted or not; g_free ignores a null name.
  g_free(name);
  g_object_unref(member);
  g_object_unref(flags_value);
  g_object_unref(args);
  // The page always gets a value: a failed or malformed message resolves to undefined.
  return reply ? reply : jsc_value_new_undefined(context);
}
