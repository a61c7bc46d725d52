// The glue between page scripts and dispatch objects, in a script context of
// the test's own: page values to variants and back (the conversion table),
// page objects read by name through a dispatch object, the page's messages
// reaching the right member with their arguments, and the page's object that
// names exactly the members of the native table.
#include "gtk/ScriptGlue.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "desktop/IDispatchExBase.h"
#include "desktop/OleUtils.h"
#include "gtk/PageScriptObject.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

// Dispatch ids 300 to 304 for the five members, each marked as a method or a property. The entry
// with a null name ends the table.
const IDispatchExEnumerator kTable[] = {
    {"echo", 300, kMemberMethod},         {"named", 301, kMemberMethod}, {"parameter", 302, kMemberProperty},
    {"debugtools", 303, kMemberProperty}, {"close", 304, kMemberMethod}, {nullptr, 0, 0},
};

// A native object of the test: "echo" answers its only argument, "named"
// reads {text, count, flag}, "parameter" can only be read, "debugtools" read
// and written.
class TestObject : public IDispatchExBase {
 public:
  // The count passed includes the terminating entry, six in all.
  TestObject() : IDispatchExBase(kTable, sizeof(kTable) / sizeof(kTable[0])) {}

  // text, count and flag change only when a call to "named" succeeds.
  std::string text;
  int32_t count = -1;
  bool flag = false;
  // debug backs the "debugtools" property.
  bool debug = false;
  // calls counts every Invoke, failing ones included. PageMessagesReachTheirMember uses it to show
  // that a rejected call still reached the object.
  int calls = 0;

  OleResult Invoke(int32_t id, const OleGuid&, uint32_t, uint16_t flags, OleDispParams* params, OleVariant* result,
                   OleExcepInfo*, uint32_t*) override {
    calls++;
    // Ids outside the table fall through to the final return of -1.
    switch (id) {
      case 300:
        // echo needs the method flag and exactly one argument. An empty args array therefore
        // fails, and the page gets undefined.
        if (flags != kDispatchMethod || params->arg_count != 1) return kOleBadParamCount;
        return OleVariantCopy(result, &params->args[0]);
      case 301: {
        const char* names[] = {"text", "count", "flag"};
        const uint16_t types[] = {kVtString, kVtI4, kVtBool};
        OleVariant out[3];
        for (auto& v : out) OleVariantInit(&v);
        // The three named arguments are read with their expected types. The fields change only on
        // kOleOk, so a failing call leaves the earlier values in place.
        OleResult r = GetNamedParams(params, names, types, out, 3);
        if (r == kOleOk) {
          text = out[0].str;
          count = out[1].i4;
          flag = out[2].boolean != 0;
        }
        // The variants are cleared whatever the result, which frees any string that was filled in.
        OleClearVariants(out, 3);
        return r;
      }
      case 302:
        // parameter can only be read. In the page-message cases a put on it replies false.
        if (flags != kDispatchPropertyGet) return kOleFail;
        OleVariantSetString(result, "route=error/400");
        return kOleOk;
      case 303:
        if (flags == kDispatchPropertyGet) {
          OleVariantSetBool(result, debug);
          return kOleOk;
        }
        // A put on debugtools takes only a single boolean. A string such as 'yes' falls through to
        // kOleBadParamCount, which the page sees as false.
        if (flags == kDispatchPropertyPut && params->arg_count == 1 && params->args[0].vt == kVtBool) {
          debug = params->args[0].boolean != 0;
          return kOleOk;
        }
        return kOleBadParamCount;
      case 304: return kOleOk;
    }
    return -1;
  }
};

class ScriptGlue : public testing::Test {
 protected:
  void SetUp() override {
    // The context is shared by every test, so SetUp deletes the globals that
    // ThePageObjectNamesExactlyTheTable defines. The trailing 0 gives the script a value to
    // release.
    context = PageValueContext();
    ASSERT_NE(context, nullptr);
    // Each test starts with a global object of its own.
    JSCValue* reset = eval("delete globalThis.window; delete globalThis.qvsync; delete globalThis.posted; 0");
    g_object_unref(reset);
  }
  // This releases the fixture's TestObject, made anew for each test at its field.
  void TearDown() override { object->Release(); }

  // The context the web views' page values live in on this side, as the
  // window's messages bring them (a context made apart from the web views
  // would stop their pages from loading in this process).
  static JSCContext* PageValueContext() {
    // Runs once per process. A web view in an offscreen window evaluates "0", and the context of
    // the resulting value is kept.
    static JSCContext* shared = [] {
      GtkWidget* window = gtk_offscreen_window_new();
      GtkWidget* view = webkit_web_view_new();
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_widget_show_all(window);
      JSCValue* value = nullptr;
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(view), "0", -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            *static_cast<JSCValue**>(data) =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          },
          &value);
      // If SpinUntil gives up before the callback stores a value, made stays null, and SetUp's
      // assertion fails.
      SpinUntil([&] { return value != nullptr; });
      // The context is referenced before the value is released and the window destroyed, so it
      // outlives both.
      JSCContext* made = value ? JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))) : nullptr;
      if (value) g_object_unref(value);
      gtk_widget_destroy(window);
      return made;
    }();
    return shared;
  }
  JSCValue* eval(const std::string& code) {
    // The caller owns the returned value and must release it.
    return jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
  }
  std::string json(JSCValue* value) {
    char* text = jsc_value_to_json(value, 0);
    // When there is no JSON text, as for undefined, the result is the word "undefined", so replies
    // compare as plain strings.
    std::string out = text ? text : "undefined";
    g_free(text);
    return out;
  }
  // The page posts a message; the reply as JSON.
  std::string call(const std::string& message) {
    // The parentheses make an object literal parse as an expression rather than a block.
    JSCValue* m = eval("(" + message + ")");
    // CallFromPage hands the message to object, as a message from the page would arrive.
    JSCValue* reply = CallFromPage(object, m);
    std::string out = json(reply);
    g_object_unref(reply);
    g_object_unref(m);
    return out;
  }

  JSCContext* context = nullptr;
  TestObject* object = new TestObject;
};

// The conversion table for page values.
TEST_F(ScriptGlue, PageValuesBecomeVariants) {
  // A number becomes I4, truncated toward zero (2.7 gives 2, -2.7 gives -2) and clamped to the
  // int32 range (1e300 gives INT32_MAX). NaN gives 0. undefined and null are both empty, and plain
  // objects and arrays become dispatch objects.
  struct Case {
    const char* script;
    uint16_t type;
    int32_t number;
    const char* text;
  } cases[] = {
      {"undefined", kVtEmpty, 0, nullptr},
      {"null", kVtEmpty, 0, nullptr},
      {"'ünï \"q\"'", kVtString, 0, "ünï \"q\""},
      {"''", kVtString, 0, ""},
      {"true", kVtBool, 1, nullptr},
      {"false", kVtBool, 0, nullptr},
      {"2.7", kVtI4, 2, nullptr},
      {"-2.7", kVtI4, -2, nullptr},
      {"1e300", kVtI4, INT32_MAX, nullptr},
      {"-1e300", kVtI4, INT32_MIN, nullptr},
      {"NaN", kVtI4, 0, nullptr},
      {"({a: 1})", kVtDispatch, 0, nullptr},
      {"[1, 2]", kVtDispatch, 0, nullptr},
  };
  for (const auto& c : cases) {
    JSCValue* value = eval(c.script);
    OleVariant v;
    OleVariantInit(&v);
    ScriptValueToVariant(value, &v);
    EXPECT_EQ(v.vt, c.type) << c.script;
    if (c.type == kVtI4) {
      EXPECT_EQ(v.i4, c.number) << c.script;
    } else if (c.type == kVtBool) {
      // For booleans the number column holds the expected value, 1 for true and 0 for false.
      EXPECT_EQ(v.boolean, c.number) << c.script;
    } else if (c.text) {
      EXPECT_STREQ(v.str, c.text) << c.script;
    }
    // A page object is itself again on the way back.
    if (c.type == kVtDispatch) {
      JSCValue* back = VariantToScriptValue(context, v);
      EXPECT_EQ(json(back), json(value)) << c.script;
      g_object_unref(back);
    }
    OleVariantClear(&v);
    g_object_unref(value);
  }
}

TEST_F(ScriptGlue, VariantsBecomePageValues) {
  OleVariant v;
  OleVariantInit(&v);
  // back() converts v and then clears it, so each setter below starts from an empty variant.
  auto back = [&] {
    JSCValue* value = VariantToScriptValue(context, v);
    std::string out = json(value);
    g_object_unref(value);
    OleVariantClear(&v);
    return out;
  };
  EXPECT_EQ(back(), "undefined");
  OleVariantSetString(&v, "a \"b\"");
  EXPECT_EQ(back(), "\"a \\\"b\\\"\"");
  OleVariantSetInt(&v, -7);
  EXPECT_EQ(back(), "-7");
  OleVariantSetBool(&v, true);
  EXPECT_EQ(back(), "true");
  // R8 is set by hand. Unlike a page number, a double keeps its fraction on the way to the page.
  v.vt = kVtR8;
  v.r8 = 2.5;
  EXPECT_EQ(back(), "2.5");
  // A native object the page could not hold.
  TestObject* other = new TestObject;
  // A native object that did not come from the page reaches it as undefined. The test then drops
  // its own reference.
  OleVariantSetDispatch(&v, other);
  EXPECT_EQ(back(), "undefined");
  other->Release();
  // A two-element variant array, holding a copied string and an int, reaches the page as the array
  // ["x",3].
  OleArray* array = OleArrayCreateVariants(2, 0);
  int32_t first = 0;
  OleVariant element;
  OleVariantInit(&element);
  OleVariantSetString(&element, "x");
  OleVariantCopy(&static_cast<OleVariant*>(array->data)[first], &element);
  OleVariantClear(&element);
  OleVariantSetInt(&static_cast<OleVariant*>(array->data)[1], 3);
  v.vt = kVtVariantArray;
  v.array = array;
  EXPECT_EQ(back(), "[\"x\",3]");
}

TEST_F(ScriptGlue, PageObjectsAreReadByName) {
  JSCValue* page = eval("({url: 'https://example.com/', n: 4, nested: {a: true}})");
  IDispatchEx* object_view = MakeIDisp2WebView(page);
  // Ids are given per distinct name from 1, in order of first sight. The repeated "n" shares id 1,
  // and even the unknown "missing" gets an id (3).
  const char* names[] = {"n", "url", "missing", "n"};
  int32_t ids[4] = {};
  EXPECT_EQ(object_view->GetIDsOfNames(kIidNull, names, 4, 0, ids), kOleOk);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 3);
  EXPECT_EQ(ids[3], 1);
  OleVariant v;
  OleVariantInit(&v);
  EXPECT_EQ(object_view->Invoke(2, kIidNull, 0, kDispatchPropertyGet, nullptr, &v, nullptr, nullptr), kOleOk);
  EXPECT_EQ(v.vt, kVtString);
  EXPECT_STREQ(v.str, "https://example.com/");
  // Reading the id of a property the page object lacks succeeds with an empty variant.
  EXPECT_EQ(object_view->Invoke(3, kIidNull, 0, kDispatchPropertyGet, nullptr, &v, nullptr, nullptr), kOleOk);
  EXPECT_EQ(v.vt, kVtEmpty);
  // Id 9 was never handed out, so the member is not found.
  EXPECT_EQ(object_view->Invoke(9, kIidNull, 0, kDispatchPropertyGet, nullptr, &v, nullptr, nullptr),
            kOleMemberNotFound);
  OleVariantClear(&v);
  void* as_dispatch = nullptr;
  // QueryInterface for IDispatch adds a reference, which is dropped at once. The last Release then
  // reports zero references left.
  EXPECT_EQ(object_view->QueryInterface(kIidIDispatch, &as_dispatch), kOleOk);
  static_cast<IDispatchEx*>(as_dispatch)->Release();
  EXPECT_EQ(object_view->Release(), 0);
  g_object_unref(page);
}

TEST_F(ScriptGlue, PageMessagesReachTheirMember) {
  // Flags 1 call a method, 2 read a property and 4 write one. Member names match exactly ('Echo'
  // fails). Malformed messages all reply undefined: an unknown flag, args that are not an array, a
  // missing args, a vast array length, a missing member, or a message that is not an object. The
  // args value 2.7 comes back as 2 through the I4 conversion.
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {"{member: 'echo', flags: 1, args: ['hi']}", "\"hi\""},
      {"{member: 'echo', flags: 1, args: [2.7]}", "2"},
      {"{member: 'echo', flags: 1, args: [{a: [1, 'b']}]}", "{\"a\":[1,\"b\"]}"},
      {"{member: 'echo', flags: 1, args: []}", "undefined"},
      {"{member: 'parameter', flags: 2, args: []}", "\"route=error/400\""},
      {"{member: 'parameter', flags: 4, args: ['x']}", "false"},
      {"{member: 'debugtools', flags: 4, args: [true]}", "true"},
      {"{member: 'debugtools', flags: 2, args: []}", "true"},
      {"{member: 'debugtools', flags: 4, args: ['yes']}", "false"},
      {"{member: 'nosuch', flags: 1, args: []}", "undefined"},
      {"{member: 'Echo', flags: 1, args: ['hi']}", "undefined"},
      {"{member: 'echo', flags: 8, args: ['hi']}", "undefined"},
      {"{member: 'echo', flags: 1, args: 'hi'}", "undefined"},
      {"{member: 'echo', flags: 1}", "undefined"},
      {"(function () { const a = ['hi']; a.length = 1e9; return {member: 'echo', flags: 1, args: a}; })()",
       "undefined"},
      {"{flags: 1, args: []}", "undefined"},
      {"'echo'", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.message), c.reply) << c.message;

  // Named arguments come from the page's object literal.
  EXPECT_EQ(call("{member: 'named', flags: 1, args: [{text: 'a&b', count: 3.9, flag: true}]}"), "undefined");
  EXPECT_EQ(object->text, "a&b");
  EXPECT_EQ(object->count, 3);
  EXPECT_TRUE(object->flag);
  int before = object->calls;
  // With count as the string '3' the call fails: calls rises by one, yet text keeps "a&b".
  EXPECT_EQ(call("{member: 'named', flags: 1, args: [{text: 'x', count: '3', flag: true}]}"), "undefined");
  EXPECT_EQ(object->calls, before + 1);
  EXPECT_EQ(object->text, "a&b");
}

// The page's object, run in a context whose message channel records.
TEST_F(ScriptGlue, ThePageObjectNamesExactlyTheTable) {
  JSCValue* setup = eval(
      "var window = globalThis; var posted = [];"
      "window.webkit = {messageHandlers: {qvsync: {postMessage: function (m) {"
      "  posted.push(JSON.stringify(m)); return Promise.resolve(m.member === 'debugtools'); }}}};");
  g_object_unref(setup);
  // PageObjectScript builds the qvsync object from the members PageMembersOf finds on object.
  std::string script = PageObjectScript("qvsync", PageMembersOf(object));
  JSCValue* ran = eval(script);
  g_object_unref(ran);
  // Any exception the script raised would fail the test here, with its message.
  JSCException* failure = jsc_context_get_exception(context);
  ASSERT_EQ(failure, nullptr) << jsc_exception_get_message(failure);

  struct Case {
    const char* expression;
    const char* value;
  } cases[] = {
      {"Object.keys(qvsync)", "[\"echo\",\"named\",\"parameter\",\"debugtools\",\"close\"]"},
      {"Object.getOwnPropertyNames(qvsync).length", "5"},
      {"qvsync.parameter", "\"route=error/400\""},
      {"qvsync.debugtools", "false"},
      {"qvsync.obj", "undefined"},
      {"Object.isFrozen(qvsync)", "true"},
      // The page cannot put anything in the object's place.
      {"(function () { try { qvsync.callapi = 1; } catch (e) {} window.qvsync = {}; return Object.keys(qvsync).length; "
       "})()",
       "5"},
      {"(window.webkit.messageHandlers.qvsync = {postMessage: function () { throw 'x'; }}, "
       "qvsync.echo('a', 2.5, {b: 1}), posted[posted.length - 1])",
       "\"{\\\"member\\\":\\\"echo\\\",\\\"flags\\\":1,\\\"args\\\":[\\\"a\\\",2.5,{\\\"b\\\":1}]}\""},
      {"(qvsync.debugtools = true, posted[posted.length - 1])",
       "\"{\\\"member\\\":\\\"debugtools\\\",\\\"flags\\\":4,\\\"args\\\":[true]}\""},
  };
  for (const auto& c : cases) {
    JSCValue* value = eval(c.expression);
    EXPECT_EQ(json(value), c.value) << c.expression;
    g_object_unref(value);
  }
}

}  // namespace
