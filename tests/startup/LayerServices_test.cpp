// The start-up wiring: after it every seam a running daemon needs is set, and
// the check names each seam that is left unset (the core main then refuses to
// start; wndmain_test starts it whole); no product source but the installer
// sets a slot the installer sets. An update check asked through the wiring
// reaches the record the device record reads.
#include "startup/LayerServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopUI/SyncWebInterface.h"
#include "EventNotifications/NotificationBase.h"
#include "api/DesktopFileCalls.h"
#include "api/SyncDevApiV2.h"
#include "core/ApplicationControl.h"
#include "core/SyncManager.h"
#include "crypto/FolderKeyRegistry.h"
#include "foundation/DebugOptions.h"
#include "http/webcache.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "platform/PlatformAssert.h"
#include "reports/Stat.h"
#include "reports/SyncLogController.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/SyncMessageThread.h"
#include "startup/crashnupdate.h"
#include "sync/FolderHost.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"
#include "transfer/TorrentSession.h"

TEST(LayerServices, TheWiringSetsEverySeamAndTheCheckNamesOneLeftUnset) {
  SyncManager manager;
  std::vector<std::string> before = unset_layer_services(manager);
  EXPECT_NE(std::find(before.begin(), before.end(), "FolderHost"), before.end());
  install_layer_services(manager);
  EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>());

  struct Case {
    const char* seam;
    void (*clear)(SyncManager& manager);
  };
  const Case cases[] = {
      {"UdpDispatchHooks::packet", [](SyncManager&) { udp_set_dispatch_hooks(UdpDispatchHooks()); }},
      {"SyncMessageTargets::process_packet", [](SyncManager&) { sync_message_targets().process_packet = nullptr; }},
      {"transport TUNNELL: connect", [](SyncManager&) { transport_register(kTransportTunnel, TransportCalls()); }},
      {"SyncThreadCompletions::run_completed",
       [](SyncManager&) {
         SyncThreadCompletions c = SyncMessageThread::Instance()->completions();
         c.run_completed = nullptr;
         SyncMessageThread::Instance()->SetCompletions(c);
       }},
      {"sync thread host", [](SyncManager&) { SyncMessageThread::Instance()->SetHost(nullptr); }},
      {"FolderHost", [](SyncManager&) { SetFolderHost(nullptr); }},
      {"SyncManagerHooks::exit_process", [](SyncManager& m) { m.hooks().exit_process = nullptr; }},
      {"PortMapperCalls", [](SyncManager&) { TorrentSession::SetPortMappers(PortMapperCalls()); }},
      {"network turn hook (web session events)",
       [](SyncManager&) { network_remove_turn_hook(WebCache::FlushTurnHook, nullptr); }},
      {"SyncWebInterface email subscriber", [](SyncManager&) { SyncWebInterface::SetEmailSubscriber(nullptr); }},
      {"folder key lookup", [](SyncManager&) { folder_key_registry::SetLookup(nullptr); }},
      {"AccessRequestServices::report_decision", [](SyncManager&) { SetAccessRequestServices({}); }},
      {"NotificationServices", [](SyncManager&) { SetNotificationServices({}); }},
      {"API version-2 routes", [](SyncManager&) { SyncDevApiV2::UnregisterRoutes(); }},
      {"platform assert hook", [](SyncManager&) { set_platform_assert_hook(nullptr); }},
      {"transport RELAY: connect", [](SyncManager&) { transport_register(kTransportRelay, TransportCalls()); }},
      {"SyncLogController own clock query",
       [](SyncManager&) { SyncLogController::Instance()->SetOwnClockOffQuery(nullptr); }},
      {"SyncManagerHooks::core_up", [](SyncManager& m) { m.hooks().core_up = nullptr; }},
      {"StopDownloadingCall", [](SyncManager&) { set_stop_downloading_call(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seam);
    c.clear(manager);
    EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>{c.seam});
    // Wiring again sets it, and nothing else changes.
    install_layer_services(manager);
    EXPECT_EQ(unset_layer_services(manager), std::vector<std::string>());
  }
}

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text with its line comments blanked (their words are no calls).
std::string without_comments(std::string text) {
  for (size_t at = text.find("//"); at != std::string::npos; at = text.find("//", at)) {
    size_t end = text.find('\n', at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, "");
  }
  return text;
}

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A process-wide slot the installer sets, as its statements spell it:
// "SetFolderHost(", "Settings::SetWebServices(", "X::Instance()->SetHost(",
// or "sync_message_targets().process_packet =".
struct Setter {
  std::string name;
  char kind;  // '(' a call, '=' an assignment
  bool operator<(const Setter& o) const { return name < o.name || (name == o.name && kind < o.kind); }
};

// The setters install_layer_services calls in its own statements (the
// bodies of the functions it hands over are left out): calls whose name
// says set, install or register, and assignments to a field of a slot.
std::set<Setter> installer_setters(const std::string& source) {
  size_t start = source.find("void install_layer_services(");
  size_t end = source.find("\n}\n", start);
  std::string body = without_comments(source.substr(start, end - start));
  body = body.substr(body.find('{') + 1);
  std::string top;
  int depth = 0;
  for (char c : body) {
    if (c == '{') depth++;
    if (depth == 0) top += c;
    if (c == '}') depth--;
  }
  static const std::regex kStatement(R"((^|[^\w.>:])((?:\w+::)*\w+\(\)(?:->|\.)(\w+)|(?:\w+::)*(\w+))\s*(\(|=(?!=)))");
  static const std::regex kSetterName(R"(^(Set|Install|Register)[A-Z]|(^|_)(set|install|register)(_|$))");
  std::set<Setter> setters;
  for (std::sregex_iterator m(top.begin(), top.end(), kStatement), e; m != e; ++m) {
    const bool assigns = (*m)[5].str()[0] == '=';
    if (assigns && (*m)[3].matched) setters.insert({(*m)[2].str(), '='});
    const std::string last = (*m)[3].matched ? (*m)[3].str() : (*m)[4].str();
    if (!assigns && std::regex_search(last, kSetterName)) setters.insert({(*m)[2].str(), '('});
  }
  return setters;
}

// Where `text` sets the slot other than back to nothing (nullptr, {}, an
// empty value): "line: statement" for each call or assignment (a
// declaration, a definition and a method of another object are neither).
std::vector<std::string> sets_of(const std::string& text, const Setter& setter) {
  static const std::regex kNothing(R"(^\s*(nullptr|\{\}|[\w:]+\(\)|[\w:]+\{\})\s*$)");
  std::vector<std::string> found;
  for (size_t at = text.find(setter.name); at != std::string::npos; at = text.find(setter.name, at + 1)) {
    size_t after = text.find_first_not_of(' ', at + setter.name.size());
    if (after == std::string::npos || text[after] != setter.kind || text.compare(after, 2, "==") == 0) continue;
    if (at > 0 && (is_word_char(text[at - 1]) || std::string(".>:~").find(text[at - 1]) != std::string::npos)) continue;
    size_t before = text.find_last_not_of(" \t\n", at == 0 ? 0 : at - 1);
    if (at > 0 && before != std::string::npos &&
        (is_word_char(text[before]) || text[before] == '*' || text[before] == '&')) {
      size_t word = before;
      while (word > 0 && is_word_char(text[word - 1])) word--;
      const std::string previous = text.substr(word, before + 1 - word);
      if (previous != "return" && previous != "else") continue;  // a declaration or definition
    }
    std::string value;
    if (setter.kind == '(') {
      int depth = 0;
      size_t close = after;
      for (; close < text.size(); close++) {
        if (text[close] == '(') depth++;
        if (text[close] == ')' && --depth == 0) break;
      }
      value = text.substr(after + 1, close - after - 1);
    } else {
      value = text.substr(after + 1, text.find(';', after) - after - 1);
    }
    if (std::regex_match(value, kNothing)) continue;
    const size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
    found.push_back(std::to_string(line) + ": " + setter.name + setter.kind + value.substr(0, 60));
  }
  return found;
}

}  // namespace

// The slots the installer sets are set nowhere else in the product: an
// object that sets one as it is made, or a run that sets one itself, would
// make the wiring depend on who was made first. Clearing a slot that points
// at an object going away is allowed.
TEST(LayerServices, NoProductSourceButTheInstallerSetsItsSlots) {
  const std::string root = QV_TEST_SOURCE_DIR;
  const std::set<Setter> setters = installer_setters(read_text(root + "/startup/LayerServices.cpp"));
  // The statements are read: a few of every kind the installer has.
  for (const Setter& known :
       {Setter{"SetFolderHost", '('}, Setter{"Settings::SetWebServices", '('}, Setter{"transport_register", '('},
        Setter{"SyncMessageThread::Instance()->SetHost", '('}, Setter{"sync_message_targets().process_packet", '='}})
    EXPECT_EQ(setters.count(known), 1u) << known.name;

  std::istringstream manifest(read_text(std::string(QV_TEST_BINARY_DIR) + "/layers.txt"));
  std::vector<std::string> sets;
  size_t files = 0;
  for (std::string line; std::getline(manifest, line);) {
    if (line.rfind("file ", 0) != 0) continue;
    const std::string path = line.substr(5);
    if (path == "startup/LayerServices.cpp") continue;
    files++;
    const std::string text = without_comments(read_text(root + "/" + path));
    for (const Setter& setter : setters)
      for (const std::string& at : sets_of(text, setter)) sets.push_back(path + ":" + at);
  }
  EXPECT_GT(files, 500u);
  EXPECT_EQ(sets, std::vector<std::string>());

  // The scan finds a set where one is, and lets a clearing pass.
  const std::string sample =
      "Thing::Thing() {\n  SetFolderHost(this);\n}\nThing::~Thing() { SetFolderHost(nullptr); }\n"
      "void SetFolderHost(FolderHost* host);\nvoid f() { other.SetFolderHost(this); }\n";
  EXPECT_EQ(sets_of(sample, {"SetFolderHost", '('}), std::vector<std::string>{"2: SetFolderHost(this"});
}

// The wiring lets the statistics count a decision on an access request for
// the link of its invitation.
TEST_F(SyncManagerTest, ADecisionCountsForTheLinkOfItsInvitation) {
  SyncManager m;
  install_layer_services(m);
  m.LoadConfig();
  CoreLock lock;
  // The statistics know a link id only for texts of a link's kinds (the
  // last character 1 to 5); every decision on such a request is counted.
  auto request = [&](const char* invite) {
    return m.GetAccessRequests().Add(std::make_shared<AccessRequest>(
        nullptr, ident_test::user(1), 3, 2, SockAddr::parse("10.0.0.2:3000"), qstring(invite)));
  };
  auto known = request("CLINK3"), unknown = request("CLINKA");
  m.GetAccessRequests().SetGrantedPermissions(known, 3);
  m.GetAccessRequests().SetGrantedPermissions(known, 1);
  m.GetAccessRequests().SetGrantedPermissions(unknown, 3);
  EXPECT_EQ(Stat::EventCount("syncShareLink", "approved"), 2u);
}

// An update check asked through the application's calls, as the API asks
// it, lands in the update record that the device record's version fields
// read: nothing known before, the service's reply after it.
TEST(LayerServices, AnUpdateCheckOnRequestReachesTheNewestVersion) {
  httpsrv::Server server([](const std::string&, int) {
    return httpsrv::answer("200 OK", "", "d5:u.msg5:newer5:u.url25:https://example.invalid/y5:u.veri40000002ee");
  });
  SyncManager manager;
  install_layer_services(manager);
  get_update_info().Clear();
  DebugOptions::create();
  DebugOptions::get()->apply(("{\"update_server\": \"http://127.0.0.1:" + std::to_string(server.port) + "\"}").c_str());
  NewestVersion newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 0);
  EXPECT_EQ(newest.url, "http://127.0.0.1:" + std::to_string(server.port) + "/cfu.php");
  EXPECT_EQ(newest.message, "");

  EXPECT_TRUE(CheckForUpdateNow());
  EXPECT_TRUE(nettest::run_until([] { return GetNewestVersion().version != 0; }));
  newest = GetNewestVersion();
  EXPECT_EQ(newest.version, 40000002);
  EXPECT_EQ(newest.url, "https://example.invalid/y");
  EXPECT_EQ(newest.message, "newer");
  EXPECT_EQ(server.count(), 1u);
  DebugOptions::get()->apply("{}");
  get_update_info().Clear();
}
