// The script object "qvsync" played by a page through IDispatchEx against an
// in-process core: exactly its 17 members, "callapi" into the action
// dispatcher (both parameter forms) and into a route table (method index,
// parameters, the not-found answer), core events held until the page names
// its callback and then delivered in order, argument errors, each member
// against the recording platform stand-ins, and log masking.
#include "desktop/JSSyncApiIDispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DesktopUI/SyncUIListener.h"
#include "DesktopUI/SyncUIListenerController.h"
#include "EventNotifications/SyncNotification.h"
#include "core/SyncManager.h"
#include "desktop/DesktopUI.h"
#include "foundation/BencJson.h"
#include "foundation/qvlog.h"
#include "http/HtmlUIStorage.h"
#include "http/Router.h"
#include "platform/CommandRunner.h"
#include "platform/HeadlessToolkit.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "tests/DesktopUI/action_core.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/desktop/page_harness.h"
#include "tests/desktop/recording_window_maker.h"

namespace {

// Argument vectors handed to the command spawner, one per launch, in call order; SetUp clears it,
// so each test sees only its own launches and checks their count and last element, the target
// opened.
std::vector<std::vector<std::string>> g_started;

// Installed as the spawner in SetUp: it records the launch instead of starting a process and
// reports success, so members that open things behave as if the launch worked.
bool record_start(const std::vector<std::string>& argv) {
  g_started.push_back(argv);
  return true;
}

// A route table of its own: each route answers with the parameters it got.
int echo_route(uint64_t data, int64_t access, BencEntity& params, qstring&, qstring& answer, SyncApiConnection*) {
  // Writes the access level and the route's data into the parameters before echoing them, so a
  // reply shows which row matched; e.g. a POST to /test/echo runs row {4, ..., 2} and the reply
  // carries "#row": 2.
  params.set_int64("#access", access);
  params.set_int64("#row", int64_t(data));
  answer = params.to_json_string();
  return 200;
}
// The first field is the method index that callapi's type selects (0 echoes GET, 4 POST, 6 PATCH);
// the last is the data echoed as "#row". The "{id}" segment comes back as "#id", and a type with
// no row, such as 5, gets the 404 answer.
const RouteRecord kEchoRoutes[] = {
    {0, "/test/echo", echo_route, 1},
    {4, "/test/echo", echo_route, 2},
    {6, "/test/echo/{id}", echo_route, 3},
};

// Keeps every notification the listener controller hands it, in arrival order. The members test
// registers and removes it under CoreLock.
class NotificationRecorder : public SyncUIListener {
 public:
  void OnShowNotification(const std::shared_ptr<SyncNotification>& n) override { shown.push_back(n); }
  std::vector<std::shared_ptr<SyncNotification>> shown;
};

// Takes the first element of the parser's result list as the document root. A parse error is
// recorded as a test failure naming the input, and an empty entity comes back when there is no
// root, so callers never dereference null.
BencEntity parse(const std::string& json) {
  BencJson reader(json.c_str(), int64_t(json.size()));
  BencEntity* root = reader.result().list_at(0);
  EXPECT_EQ(reader.last_status(), JsonParser::kOk) << json;
  return root ? *root : BencEntity();
}

class ScriptObject : public ActionCoreTest {
 protected:
  // Order matters: the core comes up first, and the headless toolkit and recording spawner are
  // installed before the object exists, so every member call lands on recorders. The route table
  // lives from here to TearDown.
  void SetUp() override {
    ActionCoreTest::SetUp();
    SetDesktopToolkit(&toolkit);
    g_started.clear();
    set_command_spawner(record_start);
    echo_ = Router::Create(kEchoRoutes, 3);
    object = new JSSyncApiIDispatch(&window);
    page = std::make_unique<PageHarness>(object);
  }
  void TearDown() override {
    // Detach drops the window before the last release, and Release must reach zero, so no other
    // reference may still be held here. The route table, spawner and toolkit are only reset once
    // the object is gone.
    object->Detach();
    EXPECT_EQ(object->Release(), 0);
    Router::Destroy(echo_);
    set_command_spawner(nullptr);
    SetDesktopToolkit(nullptr);
    ActionCoreTest::TearDown();
  }
  // What the sync thread does for a new object.
  void Listen() {
    CoreLock core;
    object->SetUpListener();
  }
  PageAnswer CallWith(const char* member, const std::vector<std::pair<const char*, OleVariant>>& args) {
    // Each pair becomes a property of a fresh page object, written through GetDispID and a
    // property-put Invoke carrying one unnamed argument; the finished object is then passed as the
    // member's single argument.
    auto o = PageObject::Make();
    for (const auto& [name, value] : args) {
      OleDispParams put = {const_cast<OleVariant*>(&value), nullptr, 1, 0};
      int32_t id = 0;
      o->GetDispID(name, 0, &id);
      o->Invoke(id, kIidNull, 0, kDispatchPropertyPut, &put, nullptr, nullptr, nullptr);
      OleVariant v = value;
      OleVariantClear(&v);
    }
    return page->Call(member, o.get());
  }

  // Headless toolkit that records dialog, alert and clipboard calls as text lines, which the
  // members tests compare exactly.
  HeadlessToolkit toolkit;
  // Records the object's calls to its window: script callbacks with id and text, closes and the
  // debug-tools flag, and it supplies the "parameter" text.
  RecordingDelegate window;
  // Held by a raw pointer with a manual reference count: the fixture owns one reference and
  // releases it in TearDown.
  JSSyncApiIDispatch* object = nullptr;
  std::unique_ptr<PageHarness> page;

 private:
  RouteTable* echo_ = nullptr;
};

}  // namespace

// The page reaches the members of the table and nothing else.
TEST_F(ScriptObject, ExactlyTheSeventeenMembers) {
  // Name and dispatch id of each member, in the order enumeration yields them rather than in id
  // order (showchoosefiledialog, 270, comes third). The ids run from 256 to 272.
  const std::vector<std::string> expected = {"alert:256",
                                             "showchoosefolderdialog:257",
                                             "showchoosefiledialog:270",
                                             "closewindow:258",
                                             "opennewwindow:259",
                                             "parameter:261",
                                             "copytoclipboard:260",
                                             "shownotification:262",
                                             "debugtools:263",
                                             "callapi:264",
                                             "setcallback:265",
                                             "openpath:266",
                                             "openurl:267",
                                             "performancestatevent:268",
                                             "performancestatsetua:269",
                                             "getuifile:271",
                                             "opensyspreferences:272"};
  std::vector<std::string> seen;
  int32_t id = -1;
  // Enumeration starts from -1 and continues from each id returned until the object stops
  // answering kOleOk.
  while (object->GetNextDispID(0, id, &id) == kOleOk) {
    char* name = nullptr;
    object->GetMemberName(id, &name);
    seen.push_back(std::string(name) + ":" + std::to_string(id));
    // The name belongs to the caller and is freed here.
    OleStringFree(name);
  }
  EXPECT_EQ(seen, expected);

  // Lookup is exact and case-sensitive: a trailing space, upper case, C++ method names and script
  // built-ins all answer kOleUnknownName.
  for (const char* other :
       {"Dispatch", "SendEvent", "Detach", "CallApi", "obj", "__proto__", "constructor", "ALERT", "callapi "}) {
    int32_t none = 0;
    EXPECT_EQ(object->GetDispID(other, 0, &none), kOleUnknownName) << other;
  }
  OleVariant out;
  OleVariantInit(&out);
  // Ids just outside 256..272, as well as 0 and -1, make InvokeEx return -1.
  for (int32_t outside : {0, 255, 273, -1}) {
    EXPECT_EQ(object->InvokeEx(outside, 0, kDispatchMethod, nullptr, &out, nullptr, nullptr), -1) << outside;
  }
}

TEST_F(ScriptObject, CallApiRunsActionsWithEitherParameterForm) {
  // type is the parameter form: 4 reads params as a JSON object, while 0 and 1 read form text with
  // URL decoding. Rows run in order and the pause state carries over, so a row that is refused
  // leaves the previous state in place.
  const struct {
    int32_t type;
    const char* action;
    const char* params;
    bool paused;           // the core afterwards
    const char* contains;  // in the reply
  } rows[] = {
      {4, "setpause", R"({"value": "true"})", true, "\"status\": 200"},
      {0, "setpause", "value=false", false, "\"status\": 200"},
      {1, "setpause", "value=tr%75e", true, "\"status\": 200"},               // URL-decoded
      {4, "setpause", "value=false", true, "'value' parameter is required"},  // not JSON: no parameters
      {4, "setpause", R"(["value", "false"])", true, "'value' parameter is required"},
      {0, "setpause", "", true, "'value' parameter is required"},
      {4, "nosuchaction", "{}", true, "unknown function"},
      {0, "", "", true, "Action is not set"},
  };
  for (const auto& r : rows) {
    // Each row checks a piece of the reply and then the core's pause state.
    const std::string reply = page->CallApi(r.type, r.action, r.params);
    EXPECT_NE(reply.find(r.contains), std::string::npos) << r.action << " " << r.params << " -> " << reply;
    EXPECT_EQ(manager->IsPaused(), r.paused) << r.action << " " << r.params;
  }
  // The reply is the dispatcher's JSON; the desktop counts as this machine.
  const BencEntity reply = parse(page->CallApi(0, "ostype", ""));
  EXPECT_EQ(const_cast<BencEntity&>(reply).get_string("value"), qstring("linux"));
}

TEST_F(ScriptObject, CallApiReachesRoutesByMethodIndex) {
  // Type picks the method index and must match a row of kEchoRoutes along with the path. The query
  // string is stripped from ##PATH; a JSON array or broken JSON adds no parameters, yet the route
  // still runs.
  const struct {
    int32_t type;
    const char* path;
    const char* params;
    const char* expected;  // the echoed parameters, or the whole answer
  } rows[] = {
      {0, "/test/echo", "", R"({ "##METHOD": "GET", "##PATH": "/test/echo", "#access": 1, "#row": 1 })"},
      {4, "/test/echo", R"({"name": "a", "n": 2})",
       R"({ "##METHOD": "POST", "##PATH": "/test/echo", "#access": 1, "#row": 2, "n": 2, "name": "a" })"},
      {4, "/test/echo", "[1, 2]", R"({ "##METHOD": "POST", "##PATH": "/test/echo", "#access": 1, "#row": 2 })"},
      {4, "/test/echo", "{broken", R"({ "##METHOD": "POST", "##PATH": "/test/echo", "#access": 1, "#row": 2 })"},
      {6, "/test/echo/77?x=1", "",
       R"({ "##METHOD": "PATCH", "##PATH": "/test/echo/77", "#access": 1, "#id": "77", "#row": 3 })"},
      {5, "/test/echo", "", R"({"error":404,"message":"Resource not found."})"},
      {0, "/test/none", "", R"({"error":404,"message":"Resource not found."})"},
      {0, "/", "", R"({"error":404,"message":"Resource not found."})"},
  };
  for (const auto& r : rows) {
    // Compared as whole strings, so key order and spacing in the echo are part of the expectation.
    EXPECT_EQ(page->CallApi(r.type, r.path, r.params), r.expected) << r.type << " " << r.path;
  }
}

TEST_F(ScriptObject, EventsWaitForTheCallbackAndKeepTheirOrder) {
  // Before any callback is named, an event sent with keep=true is queued and reports true, while
  // one with keep=false is dropped and reports false; nothing reaches the window yet.
  EXPECT_TRUE(object->SendEvent(5, R"({"value": "a"})", true));
  EXPECT_FALSE(object->SendEvent(8, R"({"value": "lost"})", false));
  EXPECT_TRUE(object->SendEvent(6, "", true));
  EXPECT_TRUE(object->SendEvent(7, R"({"value": "c:\\d \"q\""})", true));
  EXPECT_TRUE(window.calls.empty());

  auto args = PageObject::Make();
  args->Set("functionname", "onQvEvent");
  // Naming the callback flushes the queue in send order: 5, 6, 7, and never 8.
  EXPECT_EQ(page->Call("setcallback", args.get()).code, kOleOk);
  ASSERT_EQ(window.calls.size(), 3u);
  const int32_t ids[] = {5, 6, 7};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(window.calls[i].function, "onQvEvent");
    EXPECT_EQ(window.calls[i].id, ids[i]);
  }
  // The text reaches the page as it was written: no backslash doubled.
  EXPECT_EQ(window.calls[2].text, R"({"value": "c:\\d \"q\""})");

  // Once the callback exists every event goes straight through, kept or not.
  EXPECT_TRUE(object->SendEvent(9, "{}", false));
  ASSERT_EQ(window.calls.size(), 4u);
  EXPECT_EQ(window.calls[3].id, 9);

  // Folders dragged over the window: never kept, and valid JSON whatever the
  // names hold.
  object->SendPathListEvent(JSSyncApiIDispatch::kEventDropped, {"/tmp/a \"b\"", "/tmp/c\\d"});
  ASSERT_EQ(window.calls.size(), 5u);
  EXPECT_EQ(window.calls[4].id, 2);
  BencEntity drop = parse(window.calls[4].text);
  BencEntity* list = drop.get_list("value");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->list_get_string(0), qstring("/tmp/a \"b\""));
  EXPECT_EQ(list->list_get_string(1), qstring("/tmp/c\\d"));

  // The window has gone: events are refused.
  object->Detach();
  // The call count stays at 5: nothing is queued for a later callback either.
  EXPECT_FALSE(object->SendEvent(10, "{}", true));
  EXPECT_EQ(window.calls.size(), 5u);
}

// Core events come on core threads while the window closes on its own: once
// Detach returns the window is never called again, so it may go at once.
TEST_F(ScriptObject, AWindowThatClosedIsNeverCalledByALateEvent) {
  // Twenty rounds, each with its own window and object; a core thread sends events without pause
  // while the main thread waits for at least three deliveries, detaches, and deletes the window
  // while sends are still in flight.
  for (int round = 0; round < 20; round++) {
    auto* w = new RecordingDelegate();
    auto* o = new JSSyncApiIDispatch(w);
    PageHarness p(o);
    auto args = PageObject::Make();
    args->Set("functionname", "cb");
    ASSERT_EQ(p.Call("setcallback", args.get()).code, kOleOk);
    std::atomic<bool> stop{false};
    std::thread core([&] {
      while (!stop.load()) o->SendEvent(3, "{ \"value\": true}", false);
    });
    // The deadline keeps a round with no deliveries from hanging; Detach and the delete run in
    // either case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w->call_count.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    o->Detach();
    delete w;  // ASan reports any later call
    stop = true;
    core.join();
    // Release comes after the sending thread has joined, so the count is expected to reach zero.
    EXPECT_EQ(o->Release(), 0);
  }
}

TEST_F(ScriptObject, CoreEventsReachThePageOnceListening) {
  // setpause makes the core send a pause event, which is not kept; before the callback it is lost,
  // and afterwards it arrives with id 3 and text such as "{ \"value\": false}".
  Listen();
  // Before the callback, a core event that cannot wait is lost...
  page->CallApi(0, "setpause", "value=true");
  EXPECT_TRUE(window.calls.empty());
  auto args = PageObject::Make();
  args->Set("functionname", "cb");
  page->Call("setcallback", args.get());
  // ...and after it the page hears the core.
  page->CallApi(0, "setpause", "value=false");
  ASSERT_FALSE(window.calls.empty());
  EXPECT_EQ(window.calls.back().id, 3);
  EXPECT_EQ(window.calls.back().text, "{ \"value\": false}");

  // A window closed before the registration ran is never registered.
  RecordingDelegate other;
  // This object is detached before SetUpListener runs, so the registration is skipped and the next
  // pause change never reaches its window; Release reaching zero shows nothing, registration
  // included, still holds it.
  auto* late = new JSSyncApiIDispatch(&other);
  late->Detach();
  {
    CoreLock core;
    late->SetUpListener();
  }
  page->CallApi(0, "setpause", "value=true");
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(late->Release(), 0);
}

TEST_F(ScriptObject, WrongArgumentsDoNothing) {
  // Argument objects of the wrong shape: a number where text belongs, a new window with no
  // topmost, and a type given as text.
  auto text_as_number = PageObject::Make();
  text_as_number->SetInt("text", 5);
  auto no_topmost = PageObject::Make();
  no_topmost->Set("filename", "a.html").Set("parameter", "").SetInt("width", 1).SetInt("height", 1);
  auto type_as_text = PageObject::Make();
  type_as_text->Set("type", "4").Set("action", "setpause").Set("params", "value=true");
  auto url = PageObject::Make();
  url->Set("url", "https://example.org/");

  // Each call runs while the array is built, in row order. A wrong count, type or shape answers
  // kOleBadParamCount; the wrong kind of access (calling a property, writing "parameter", reading
  // a method) answers kOleFail.
  const struct {
    const char* what;
    PageAnswer answer;
    OleResult code;
  } rows[] = {
      {"alert with an object", page->Call("alert", url.get()), kOleBadParamCount},
      {"alert with two texts", page->CallPlain("alert", {page_string("a"), page_string("b")}), kOleBadParamCount},
      {"alert with a number", page->CallPlain("alert", {page_int(1)}), kOleBadParamCount},
      {"folder dialog with an argument", page->CallPlain("showchoosefolderdialog", {page_string("x")}),
       kOleBadParamCount},
      {"clipboard text as a number", page->Call("copytoclipboard", text_as_number.get()), kOleBadParamCount},
      {"clipboard with a plain text", page->CallPlain("copytoclipboard", {page_string("x")}), kOleBadParamCount},
      {"new window without topmost", page->Call("opennewwindow", no_topmost.get()), kOleBadParamCount},
      {"callapi type as text", page->Call("callapi", type_as_text.get()), kOleBadParamCount},
      {"openurl with two arguments", page->CallPlain("openurl", {page_string("a"), page_string("b")}),
       kOleBadParamCount},
      {"debugtools written with a text", page->CallPlain("debugtools", {page_string("yes")}, kDispatchPropertyPut),
       kOleBadParamCount},
      {"parameter called", page->CallPlain("parameter", {}, kDispatchMethod), kOleFail},
      {"parameter written", page->CallPlain("parameter", {page_string("x")}, kDispatchPropertyPut), kOleFail},
      {"openurl read as a property", page->Read("openurl"), kOleFail},
      {"debugtools called", page->CallPlain("debugtools", {}, kDispatchMethod), kOleFail},
  };
  for (const auto& r : rows) EXPECT_EQ(r.answer.code, r.code) << r.what;
  // After all rows nothing has side effects: no toolkit call, no launch, no pause and no debug
  // tools.
  EXPECT_TRUE(toolkit.Calls().empty());
  EXPECT_TRUE(g_started.empty());
  EXPECT_FALSE(manager->IsPaused());
  EXPECT_FALSE(window.debug_tools);
}

TEST_F(ScriptObject, MembersAgainstThePlatformStandIns) {
  // folder exists; report.txt exists only as its ".qvsd" placeholder, and notes.xyz only as
  // ".qvs". openpath on either placeholder opens the containing folder, while a path with neither
  // answers "false".
  TempDir dir;
  const std::string folder = dir.path() + "/docs";
  const std::string placeholder_only = dir.path() + "/report.txt";
  const std::string generic_only = dir.path() + "/sub/notes.xyz";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  write_file(placeholder_only + ".qvsd", "");  // the placeholder of a document
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  write_file(generic_only + ".qvs", "");
  NotificationRecorder notes;
  {
    CoreLock core;
    SyncUIListenerController::GetInstance()->AddListener(&notes, "test notes");
  }
  window.parameter = "{\"route\":\"share/1\"}";
  // Queued answers taken in order by the dialogs: the first folder pick, then the file pick; the
  // second folder dialog finds none and returns "" as if cancelled.
  toolkit.ScriptPick("/picked/folder");
  toolkit.ScriptPick("/picked/file.zip");

  auto obj = [](std::initializer_list<std::pair<const char*, const char*>> texts) {
    auto o = PageObject::Make();
    for (const auto& [k, v] : texts) o->Set(k, v);
    return o;
  };
  auto pageid = PageObject::Make();
  pageid->SetInt("pageid", 1);
  // Type 2 is accepted and type 9 is not: only the first notification is shown, with flag 0.
  auto note = obj({{"title", "T"}, {"message", "M"}, {"param", "https://example.org/x"}});
  note->SetInt("type", 2);
  auto bad_note = obj({{"title", "T"}, {"message", "M"}, {"param", ""}});
  bad_note->SetInt("type", 9);

  EXPECT_EQ(page->CallPlain("alert", {page_string("hello <b>")}).code, kOleOk);
  EXPECT_EQ(page->CallPlain("showchoosefolderdialog", {}).value, "/picked/folder");
  EXPECT_EQ(page->Call("showchoosefiledialog", obj({{"filetype", "zip"}}).get()).value, "/picked/file.zip");
  EXPECT_EQ(page->CallPlain("showchoosefolderdialog", {}).value, "");  // cancelled
  EXPECT_EQ(page->Call("copytoclipboard", obj({{"text", "a key"}}).get()).code, kOleOk);
  // The alert text is passed on unchanged, markup included, along with a title and an "Ok" button.
  EXPECT_EQ(toolkit.Calls(), (std::vector<std::string>{"alert Corvenloft Sync|hello <b>|Ok", "folder", "file zip",
                                                       "folder", "clipboard a key"}));

  EXPECT_EQ(page->Call("openurl", obj({{"url", "https://example.org/help"}}).get()).code, kOleOk);
  // A file: link answers kOleOk but starts nothing, as does opensyspreferences here: the four
  // launches are the https link and the three paths that exist.
  EXPECT_EQ(page->Call("openurl", obj({{"url", "file:///etc/passwd"}}).get()).code, kOleOk);
  EXPECT_EQ(page->Call("openpath", obj({{"path", folder.c_str()}}).get()).value, "true");
  EXPECT_EQ(page->Call("openpath", obj({{"path", placeholder_only.c_str()}}).get()).value, "true");
  EXPECT_EQ(page->Call("openpath", obj({{"path", generic_only.c_str()}}).get()).value, "true");
  EXPECT_EQ(page->Call("openpath", obj({{"path", (dir.path() + "/missing").c_str()}}).get()).value, "false");
  EXPECT_EQ(page->Call("opensyspreferences", pageid.get()).code, kOleOk);
  ASSERT_EQ(g_started.size(), 4u);
  EXPECT_EQ(g_started[0].back(), "https://example.org/help");
  EXPECT_EQ(g_started[1].back(), folder);
  EXPECT_EQ(g_started[2].back(), dir.path());  // the placeholders' folders are shown
  EXPECT_EQ(g_started[3].back(), dir.path() + "/sub");

  // "parameter" reads the window's text as it is, and debugtools reads as "false" until a boolean
  // true is written to it.
  EXPECT_EQ(page->Read("parameter").value, window.parameter);
  EXPECT_EQ(page->Read("debugtools").value, "false");
  EXPECT_EQ(page->CallPlain("debugtools", {page_bool(true)}, kDispatchPropertyPut).code, kOleOk);
  EXPECT_EQ(page->Read("debugtools").value, "true");
  EXPECT_EQ(page->CallPlain("closewindow", {}).code, kOleOk);
  EXPECT_EQ(window.closes, 1);

  EXPECT_EQ(page->Call("shownotification", note.get()).code, kOleOk);
  EXPECT_EQ(page->Call("shownotification", bad_note.get()).code, kOleOk);
  ASSERT_EQ(notes.shown.size(), 1u);
  EXPECT_EQ(notes.shown[0]->category(), qstring("Action notifications"));
  EXPECT_EQ(notes.shown[0]->title(), qstring("T"));
  EXPECT_EQ(notes.shown[0]->argument(), qstring("https://example.org/x"));
  EXPECT_EQ(notes.shown[0]->flag(), 0);

  // The performance members answer kOleOk, and a UI file that does not exist reads as "".
  auto event = PageObject::Make();
  event->SetInt("event", 0);
  EXPECT_EQ(page->Call("performancestatevent", event.get()).code, kOleOk);
  EXPECT_EQ(page->Call("performancestatsetua", obj({{"ua", "WebKitGTK"}}).get()).code, kOleOk);
  EXPECT_EQ(page->Call("getuifile", obj({{"path", "no/such/file.html"}}).get()).value, "");

  // Without a window the page's reads answer empty and false.
  object->Detach();
  // closewindow still answers kOleOk after Detach, but the window's close count stays at 1.
  EXPECT_EQ(page->Read("parameter").value, "");
  EXPECT_EQ(page->Read("debugtools").value, "false");
  EXPECT_EQ(page->CallPlain("closewindow", {}).code, kOleOk);
  EXPECT_EQ(window.closes, 1);
  {
    CoreLock core;
    SyncUIListenerController::GetInstance()->RemoveListener(&notes);
  }
}

// Keys, passwords, tokens, folder paths and key-carrying links never reach
// the log, in any request form, in replies or in events.
TEST_F(ScriptObject, LogMasking) {
  // Every log line written during the test is captured here. The "secret" action returns a new key
  // under value.secret, and that key must not appear in the log either.
  LogCapture log;
  const std::string reply = page->CallApi(0, "secret", "");  // a new key, returned to the page
  const BencEntity parsed = parse(reply);
  const qstring key = const_cast<BencEntity&>(parsed).get_dict("value")->get_string("secret");
  ASSERT_FALSE(key.empty()) << reply;

  // The same secrets travel as form text, as JSON under several key names, as truncated JSON, in a
  // URL-encoded route query and inside an event's folder field.
  page->CallApi(0, "addsyncfolder", "secret=AKEYVALUE1&path=%2Fx&password=hunter2");
  page->CallApi(4, "addsyncfolder",
                R"({"secretkey": "AKEYVALUE1", "newpwd": "hunter2", "oldpwd": "hunter2",
                    "client_token": "tok3n", "link": "https://x.example/#k=KEYINLINK",
                    "folder": "/home/ann/Private"})");
  page->CallApi(4, "addsyncfolder", R"({"secret": "AKEYVALUE1", "cut)");
  page->CallApi(0, "/test/echo?secret=AKEYVALUE1&link=qvsync%3A%2F%2FKEYINLINK", "");
  object->SendEvent(12, R"({ "value": {"folder":"/home/ann/Private", "text": "x"}})", true);

  const std::string text = log.Text();
  // Masking drops the values but keeps the request and callback lines themselves.
  EXPECT_NE(text.find("API: --> addsyncfolder("), std::string::npos) << text;
  EXPECT_NE(text.find("API: callback id=12"), std::string::npos) << text;
  for (const std::string& secret : {std::string(key.c_str()), std::string("AKEYVALUE1"), std::string("hunter2"),
                                    std::string("tok3n"), std::string("KEYINLINK"), std::string("/home/ann/Private")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }

  // A reply repeated (polling) is logged once.
  log.Clear();
  page->CallApi(0, "ostype", "");
  page->CallApi(0, "ostype", "");
  // Two identical ostype replies in a row yield a single reply line.
  EXPECT_EQ(log.Count("API: <-- ostype("), 1);
  // The page's own log lines are not logged again.
  log.Clear();
  // Requests to the "log" action are not written to the log themselves.
  page->CallApi(0, "log", "value=password%3Dhunter2");
  EXPECT_EQ(log.Count("API: --> log"), 0);
}

// A window that is not in the table, and interface files (text up to a zero byte; nothing outside the
// interface folder), both through the desktop UI object: in the headless run no window opens and no
// file is read.
TEST_F(ScriptObject, NewWindowsAndInterfaceFiles) {
  TempDir dir;
  const std::string root = dir.path() + "/ui";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // The file holds 14 bytes with a zero byte after "<p>hi</p>", so getuifile is expected to return
  // those 9 characters only.
  write_file(root + "/page.html", std::string("<p>hi</p>\0tail", 14));
  write_file(dir.path() + "/outside.txt", "secret text");
  HtmlUIStorage::GetInstance().SetRootPath(root.c_str());
  RecordingWindowMaker maker;
  // gui_run is saved here and restored at the end, because each loop below overwrites it.
  const bool was_graphical = g_settings.gui_run;

  // Both runs use the same UI root and route; the maker's list is cleared each time, so the checks
  // see only this run's windows.
  for (bool graphical : {true, false}) {
    SCOPED_TRACE(graphical ? "graphical run" : "headless run");
    g_settings.gui_run = graphical;
    maker.shown.clear();
    auto window_args = PageObject::Make();
    window_args->Set("filename", "page.html").Set("parameter", "{\"a\":1}").SetInt("width", 640);
    window_args->SetInt("height", 480).SetBool("topmost", true);
    EXPECT_EQ(page->Call("opennewwindow", window_args.get()).code, kOleOk);
    if (graphical) {
      ASSERT_EQ(maker.shown.size(), 1u);
      const WindowInfo& info = maker.shown[0];
      EXPECT_EQ(info.id, qstring(""));
      EXPECT_EQ(info.html, qstring((root + "/page.html").c_str()));
      EXPECT_EQ(info.parameter, qstring("{\"a\":1}"));
      // x is -1 and the height given is the minimum height; the window is resizeable and
      // registered with the desktop UI object as its listener.
      EXPECT_EQ(info.x, -1);
      EXPECT_EQ(info.width, 640);
      EXPECT_EQ(info.min_height, 480);
      EXPECT_TRUE(info.topmost);
      EXPECT_TRUE(info.resizeable);
      // The desktop UI object hears of the new window.
      EXPECT_EQ(maker.last()->listener(), static_cast<DesktopUIWindowListener*>(DesktopUI::GetInstance()));
    } else {
      EXPECT_TRUE(maker.shown.empty());
    }

    const struct {
      const char* path;
      const char* text;
    } rows[] = {{"page.html", graphical ? "<p>hi</p>" : ""}, {"none.html", ""}, {"../outside.txt", ""}, {"", ""}};
    for (const auto& r : rows) {
      auto args = PageObject::Make();
      args->Set("path", r.path);
      EXPECT_EQ(page->Call("getuifile", args.get()).value, r.text) << r.path;
    }
  }
  g_settings.gui_run = was_graphical;
}
