// The start-up wiring: after it every seam a running daemon needs is set, and
// the check names each seam that is left unset (the core main then refuses to
// start; wndmain_test starts it whole); no product source but the installer
// sets a process-wide slot (one it sets, or one a header declares a setter
// of). An update check asked through the wiring reaches the record the
// device record reads.
#include "startup/LayerServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether only blanks come before the position on its line.
bool starts_line(const std::string& text, size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) at--;
  return at == 0 || text[at - 1] == '\n';
}

// The code of a source text: comments and the insides of string and
// character literals become blanks (line breaks stay), so that words and
// braces in them count for nothing.
std::string code_only(const std::string& text) {
  std::string code = text;
  const size_t n = text.size();
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; k++)
      if (code[k] != '\n') code[k] = ' ';
  };
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    const char next = i + 1 < n ? text[i + 1] : '\0';
    if (c == '#' && starts_line(text, i)) {
      // A preprocessor line, with its continuations.
      size_t end = i;
      do end = text.find('\n', end + 1);
      while (end != std::string::npos && text[end - 1] == '\\');
      end = end == std::string::npos ? n : end;
      blank(i, end);
      i = end;
    } else if (c == '/' && (next == '/' || next == '*')) {
      size_t end = next == '/' ? text.find('\n', i) : text.find("*/", i + 2);
      end = end == std::string::npos ? n : end + (next == '*' ? 2 : 0);
      blank(i, end);
      i = end;
    } else if (c == 'R' && next == '"' && (i == 0 || !is_word_char(text[i - 1]) || strchr("8uUL", text[i - 1]))) {
      // R"delimiter( ... )delimiter"
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      size_t end = text.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (c == '"' || c == '\'') {
      size_t k = i + 1;
      while (k < n && text[k] != c && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i + 1, k);
      i = k + 1;
    } else {
      i++;
    }
  }
  return code;
}

// A scope of the code: a namespace (or extern "C"), the body of a class,
// struct, union or enum (with its name), or anything else: a function's
// body, a lambda, an initializer.
struct Scope {
  char kind;  // 'N', 'C' or 'F'
  std::string name;
};

// The text on one line, without the blanks around it.
std::string trimmed(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  size_t from = text.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(' ') + 1 - from);
}

// The name of the function a statement before "{" defines: the word before
// its first "(" ("" when there is none).
std::string defined_name(const std::string& statement) {
  size_t paren = statement.find('(');
  if (paren == std::string::npos) return "";
  size_t end = statement.find_last_not_of(' ', paren == 0 ? 0 : paren - 1);
  size_t begin = end;
  while (begin > 0 && is_word_char(statement[begin - 1])) begin--;
  return end == std::string::npos ? "" : statement.substr(begin, end + 1 - begin);
}

// Walks the code's statements: each text that ends at ";", "{" or "}",
// with where it ends, the character that ends it and the scopes it is in
// (outermost first). The name of a 'F' scope is its function's.
void walk_statements(const std::string& code,
                     const std::function<void(size_t end, char ending, const std::string& statement,
                                              const std::vector<Scope>& scopes)>& visit) {
  static const std::regex kNamespace(R"(^(inline\s+)?namespace\b|^extern\s*"?\s*"?\s*$)");
  static const std::regex kClassHead(R"(^(template\s*<.*>\s*)?(class|struct|union|enum)\s+(class\s+)?(\w+))");
  std::vector<Scope> scopes;
  size_t start = 0;
  for (size_t i = 0; i < code.size(); i++) {
    const char c = code[i];
    if (c != ';' && c != '{' && c != '}') continue;
    const std::string statement = trimmed(code.substr(start, i - start));
    visit(i, c, statement, scopes);
    start = i + 1;
    if (c == '}') {
      if (!scopes.empty()) scopes.pop_back();
    } else if (c == '{') {
      std::smatch m;
      const bool in_function = std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.kind == 'F'; });
      if (!in_function && std::regex_search(statement, kNamespace))
        scopes.push_back({'N', ""});
      else if (!in_function && std::regex_search(statement, m, kClassHead) && statement.find('(') == std::string::npos)
        scopes.push_back({'C', m[4].str()});
      else
        scopes.push_back({'F', in_function ? "" : defined_name(statement)});
    }
  }
}

// The function whose body holds the position ("" outside any).
std::string enclosing_function(const std::string& code, size_t at) {
  std::string name;
  // A statement that ends at the position is in the scopes open there.
  walk_statements(code.substr(0, at) + ";", [&](size_t, char, const std::string&, const std::vector<Scope>& scopes) {
    name.clear();
    for (const Scope& scope : scopes) {
      if (scope.kind != 'F') continue;
      name = scope.name;
      break;
    }
  });
  return name;
}

// A process-wide slot the installer sets, as its statements spell it:
// "SetFolderHost(", "Settings::SetWebServices(", "X::Instance()->SetHost(",
// or "sync_message_targets().process_packet =".
struct Setter {
  std::string name;
  char kind;  // '(' a call, '=' an assignment
  // A setter a header declares is also called with a namespace's or a
  // class's name before it ("ns::set_x(", "Class::SetX("); the class of a
  // static one (`owner`) is the only name it is called with.
  bool qualified = false;
  std::string owner = {};
  bool operator<(const Setter& o) const {
    return std::tie(name, kind, qualified, owner) < std::tie(o.name, o.kind, o.qualified, o.owner);
  }
};

// The setters install_layer_services calls in its own statements (the
// bodies of the functions it hands over are left out): calls whose name
// says set, install or register, and assignments to a field of a slot.
std::set<Setter> installer_setters(const std::string& source) {
  size_t start = source.find("void install_layer_services(");
  size_t end = source.find("\n}\n", start);
  std::string body = code_only(source.substr(start, end - start));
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
// empty value): the position and "line: statement" of each call or
// assignment (a declaration, a definition and a method of another object
// are neither).
std::vector<std::pair<size_t, std::string>> sets_of(const std::string& text, const Setter& setter) {
  static const std::regex kNothing(R"(^\s*(nullptr|\{\}|[\w:]+\(\)|[\w:]+\{\})\s*$)");
  std::vector<std::pair<size_t, std::string>> found;
  for (size_t at = text.find(setter.name); at != std::string::npos; at = text.find(setter.name, at + 1)) {
    size_t after = text.find_first_not_of(' ', at + setter.name.size());
    if (after == std::string::npos || text[after] != setter.kind || text.compare(after, 2, "==") == 0) continue;
    // The qualifiers before the name, where the setter may have them.
    size_t begin = at;
    std::string qualifier;
    while (setter.qualified && begin >= 3 && text.compare(begin - 2, 2, "::") == 0 && is_word_char(text[begin - 3])) {
      size_t word = begin - 2;
      while (word > 0 && is_word_char(text[word - 1])) word--;
      if (qualifier.empty()) qualifier = text.substr(word, begin - 2 - word);
      begin = word;
    }
    if (!setter.owner.empty() && qualifier != setter.owner) continue;
    if (begin > 0 && (is_word_char(text[begin - 1]) || std::string(".>:~").find(text[begin - 1]) != std::string::npos))
      continue;
    size_t before = text.find_last_not_of(" \t\n", begin == 0 ? 0 : begin - 1);
    if (begin > 0 && before != std::string::npos &&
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
    found.emplace_back(at, std::to_string(line) + ": " + text.substr(begin, at - begin) + setter.name + setter.kind +
                               value.substr(0, 60));
  }
  return found;
}

bool in_function(const std::vector<Scope>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.kind == 'F'; });
}

// The slot setters the headers (path, code) declare: functions named as
// setters ("SetX", "set_x", "x_set_y"), at namespace scope or static in a
// class, whose one parameter is something to call: a function (a pointer,
// an alias of one, a std::function), a record of such, or a pointer to an
// object with virtual functions (a pointer to a const one is data).
std::set<Setter> header_slot_setters(const std::vector<std::pair<std::string, std::string>>& headers) {
  static const std::regex kAlias(
      R"(^(?:using\s+(\w+)\s*=.*(?:\(\s*\*\s*\)\s*\(|std::function<)|typedef\s.*\(\s*\*\s*(\w+)\s*\)\s*\())");
  static const std::regex kMember(R"(^(?:const\s+)?(?:\w+::)*(\w+)\s+\w+\s*(?:=.*)?$)");
  static const std::regex kAccess(R"(^(public|private|protected)\s*:\s*)");
  static const std::regex kDeclaration(R"(^(static\s+)?void\s+(\w+)\s*\((.*)\)$)");
  static const std::regex kSetterName(R"(^(Set[A-Z]|set_)|_set_)");
  static const std::regex kParameter(R"(^(const\s+)?(?:\w+::)*(\w+)\s*([*&]?)\s*\w*$)");
  auto each_statement = [&](const std::function<void(const std::string&, const std::vector<Scope>&, char)>& visit) {
    for (const auto& [path, code] : headers)
      walk_statements(code, [&](size_t, char ending, const std::string& statement, const std::vector<Scope>& scopes) {
        if (!in_function(scopes)) visit(std::regex_replace(statement, kAccess, ""), scopes, ending);
      });
  };
  // Function types, then the records and the interfaces.
  std::set<std::string> calls, interfaces;
  std::smatch m;
  each_statement([&](const std::string& statement, const std::vector<Scope>&, char ending) {
    if (ending == ';' && std::regex_search(statement, m, kAlias)) calls.insert(m[1].matched ? m[1].str() : m[2].str());
  });
  std::set<std::string> records;
  each_statement([&](const std::string& statement, const std::vector<Scope>& scopes, char ending) {
    if (scopes.empty() || scopes.back().kind != 'C') return;
    const std::string& owner = scopes.back().name;
    if (statement.find("virtual") != std::string::npos) interfaces.insert(owner);
    if (ending != ';' || statement.rfind("using", 0) == 0 || statement.rfind("typedef", 0) == 0) return;
    if (statement.find("(*") != std::string::npos || statement.find("std::function<") != std::string::npos ||
        (std::regex_match(statement, m, kMember) && calls.count(m[1].str())))
      records.insert(owner);
  });
  calls.insert(records.begin(), records.end());
  std::set<Setter> setters;
  each_statement([&](const std::string& statement, const std::vector<Scope>& scopes, char ending) {
    if (ending != ';' || !std::regex_match(statement, m, kDeclaration)) return;
    const bool member = !scopes.empty() && scopes.back().kind == 'C';
    const std::string name = m[2], parameter = m[3];
    if ((member && !m[1].matched) || !std::regex_search(name, kSetterName)) return;
    std::smatch p;
    const bool slot = parameter.find("(*") != std::string::npos ||
                      (std::regex_match(parameter, p, kParameter) &&
                       (calls.count(p[2].str()) || (p[3] == "*" && !p[1].matched && interfaces.count(p[2].str()))));
    if (slot) setters.insert({name, '(', true, member ? scopes.back().name : ""});
  });
  return setters;
}

}  // namespace

// Every process-wide slot is set by the installer and nowhere else in the
// product: an object that sets one as it is made, or a run that sets one
// itself, would make the wiring depend on who was made first. The slots are
// those the installer sets and every slot setter a product header declares;
// the installer's own helpers ("install..." functions it calls) count as
// the installer. Clearing a slot that points at an object going away is
// allowed.
TEST(LayerServices, NoProductSourceButTheInstallerSetsASlot) {
  const std::string root = QV_TEST_SOURCE_DIR;
  const std::string installer = "startup/LayerServices.cpp";
  std::set<Setter> setters = installer_setters(read_text(root + "/" + installer));
  std::set<std::string> helpers;
  static const std::regex kHelper(R"((^|::)(Install[A-Z]\w*|install_\w+)$)");
  for (const Setter& setter : setters)
    if (setter.kind == '(' && std::regex_search(setter.name, kHelper))
      helpers.insert(setter.name.substr(setter.name.rfind(':') + 1));

  std::istringstream manifest(read_text(std::string(QV_TEST_BINARY_DIR) + "/layers.txt"));
  std::vector<std::pair<std::string, std::string>> sources, headers;
  for (std::string line; std::getline(manifest, line);) {
    if (line.rfind("file ", 0) != 0) continue;
    const std::string path = line.substr(5);
    sources.emplace_back(path, code_only(read_text(root + "/" + path)));
    if (path.size() > 2 && path.compare(path.size() - 2, 2, ".h") == 0) headers.push_back(sources.back());
  }
  EXPECT_GT(sources.size(), 1000u);
  const std::set<Setter> declared = header_slot_setters(headers);
  setters.insert(declared.begin(), declared.end());

  // The statements and the headers are read: a few of every kind.
  for (const Setter& known :
       {Setter{"SetFolderHost", '('}, Setter{"Settings::SetWebServices", '('}, Setter{"transport_register", '('},
        Setter{"SyncMessageThread::Instance()->SetHost", '('}, Setter{"sync_message_targets().process_packet", '='},
        Setter{"SetAccessListLoader", '(', true}, Setter{"set_network_waker", '(', true},
        Setter{"SetInstancePathReceiver", '(', true}, Setter{"SetFolderHistory", '(', true},
        Setter{"SetNotificationServices", '(', true}, Setter{"SetSessionStoppingCheck", '(', true},
        Setter{"SetManagementServerName", '(', true, "FolderConfig"}})
    EXPECT_EQ(setters.count(known), 1u) << known.name;
  // Data is not a slot: a storage folder, a pointer to a const record.
  for (const char* data : {"SetStoragePath", "set_last_delivery_record", "set_log_ttl_days"})
    EXPECT_EQ(declared.count(Setter{data, '(', true}), 0u) << data;
  EXPECT_EQ(helpers, (std::set<std::string>{"InstallFolderInvitations", "InstallFolderUsersCalls",
                                            "InstallManagementPolicy", "install_network_change_hooks",
                                            "install_port_mappers", "install_stat_host", "install_stream_copy"}));

  std::set<std::string> sets;
  for (const auto& [path, code] : sources) {
    if (path == installer) continue;
    for (const Setter& setter : setters)
      for (const auto& [at, text] : sets_of(code, setter))
        if (!helpers.count(enclosing_function(code, at))) sets.insert(path + ":" + text);
  }
  EXPECT_EQ(sets, std::set<std::string>());

  // The scan finds a set where one is, lets a clearing and a method of
  // another object pass, and knows a helper's body from another function's.
  const std::string sample = code_only(
      "namespace {\nconst char* k = \"{\";\n}\nThing::Thing() {\n  SetFolderHost(this);\n}\n"
      "Thing::~Thing() { SetFolderHost(nullptr); }\nvoid SetFolderHost(FolderHost* host);\n"
      "void f() { other.SetFolderHost(this); }\nvoid install_x() {\n  if (a) { ns::SetFolderHost(&h); }\n}\n");
  const auto found = sets_of(sample, {"SetFolderHost", '(', true});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].second, "5: SetFolderHost(this");
  EXPECT_EQ(enclosing_function(sample, found[0].first), "Thing");
  EXPECT_EQ(found[1].second, "11: ns::SetFolderHost(&h");
  EXPECT_EQ(enclosing_function(sample, found[1].first), "install_x");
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
