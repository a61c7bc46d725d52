// Plays a window's page against its script object "qvsync" through
// IDispatchEx only, as the web view glue does: a member is looked up by name
// and invoked with one page object of named arguments (or plain values); a
// recording window stands for the delegate and keeps the page functions it
// was asked to call.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "desktop/JSSyncApiIDispatch.h"
#include "desktop/OleUtils.h"
#include "tests/common/page_object.h"

class RecordingDelegate final : public JSSyncApiIDispatchDelegate {
 public:
  struct Call {
    std::string function;
    int32_t id;
    std::string text;
  };
  void Close() override { closes++; }
  qstring GetParameter() override { return parameter.c_str(); }
  void SetTitle(const qstring& title) override { this->title = title; }
  void SetDebugTools(bool on) override { debug_tools = on; }
  bool GetDebugTools() override { return debug_tools; }
  bool CallFunction(const qstring& name, int32_t event_id, const qstring& text) override {
    calls.push_back({name, event_id, text});
    call_count++;
    return true;
  }
  void Activate() override { activations++; }
  JSSyncApiIDispatch* GetJsApi() override { return nullptr; }
  WindowFrame GetFrame() override { return {}; }

  std::string parameter;
  std::string title;
  bool debug_tools = false;
  int closes = 0;
  int activations = 0;
  std::vector<Call> calls;
  std::atomic<int> call_count{0};
};

// A member's answer: the code and the result variant as text ("" when
// empty, "true"/"false" for a boolean, digits for an integer).
struct PageAnswer {
  OleResult code;
  std::string value;
};

class PageHarness {
 public:
  explicit PageHarness(JSSyncApiIDispatch* object) : object_(object) {}

  // member(object) with flags 1.
  PageAnswer Call(const char* member, PageObject* args, uint16_t flags = kDispatchMethod) {
    PageCall call(args);
    return Invoke(member, flags, call.block());
  }
  // member(plain values...) with flags 1.
  PageAnswer CallPlain(const char* member, std::vector<OleVariant> args, uint16_t flags = kDispatchMethod) {
    PageCall call(std::move(args));
    return Invoke(member, flags, call.block());
  }
  PageAnswer Read(const char* member) { return CallPlain(member, {}, kDispatchPropertyGet); }

  // The reply text of "callapi".
  std::string CallApi(int32_t type, const char* action, const char* params) {
    auto args = PageObject::Make();
    args->SetInt("type", type).Set("action", action).Set("params", params);
    return Call("callapi", args.get()).value;
  }

  PageAnswer Invoke(const char* member, uint16_t flags, OleDispParams* block) {
    IDispatchEx* page_view = object_;  // all the page ever holds
    int32_t id = 0;
    PageAnswer answer{page_view->GetDispID(member, 0, &id), ""};
    if (answer.code != kOleOk) return answer;
    OleVariant result;
    OleVariantInit(&result);
    answer.code = page_view->InvokeEx(id, 0, flags, block, &result, nullptr, nullptr);
    if (result.vt == kVtString) answer.value = result.str;
    if (result.vt == kVtBool) answer.value = result.boolean ? "true" : "false";
    if (result.vt == kVtI4) answer.value = std::to_string(result.i4);
    OleVariantClear(&result);
    return answer;
  }

 private:
  JSSyncApiIDispatch* object_;
};
