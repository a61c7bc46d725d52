// Route trees and their matching (see Router.h).
#include "http/Router.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bencoding.h"
#include "http/SyncApiCommon.h"

struct RouteNode {
  qstring segment;
  RouteHandler handler = nullptr;
  uint64_t method = kRouteAnyMethod;
  uint64_t data = 0;
  std::vector<RouteNode> children;
};

struct RouteTable {
  std::vector<RouteNode> roots;
  qstring prefix;
};

namespace {

// The tables in order of creation. A dispatch works on a snapshot, so a
// table removed at shutdown stays alive until the requests using it end.
std::mutex g_mutex;
std::vector<std::shared_ptr<RouteTable>> g_tables;

std::vector<std::shared_ptr<RouteTable>> snapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_tables;
}

// The head is the text before the first '/' or '?'; the rest follows that
// '/' (empty after a '?' or at the end: a query never takes part, and a
// trailing '/' is the same as none).
struct Split {
  std::string_view head;
  std::string_view rest;
};

Split split(std::string_view path) {
  size_t stop = path.find_first_of("/?");
  if (stop == std::string_view::npos) return {path, {}};
  if (path[stop] == '?') return {path.substr(0, stop), {}};
  return {path.substr(0, stop), path.substr(stop + 1)};
}

bool is_parameter(const qstring& segment) {
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

bool segment_matches(const RouteNode& node, std::string_view head, uint64_t method, bool parameters) {
  if (node.method != method) return false;
  if (parameters && is_parameter(node.segment)) return true;
  return std::string_view(node.segment) == head;
}

RouteNode build(std::string_view path, const RouteRecord& record) {
  Split s = split(path);
  RouteNode node;
  node.segment = qstring(std::string(s.head));
  if (!s.rest.empty()) {
    node.children.push_back(build(s.rest, record));
    return node;
  }
  node.method = record.method;
  node.handler = record.handler;
  node.data = record.data;
  return node;
}

void add(RouteNode& node, std::string_view path, const RouteRecord& record) {
  if (path.empty()) return;  // the same method and path again: the first row stays
  Split s = split(path);
  uint64_t method = s.rest.empty() ? record.method : kRouteAnyMethod;
  for (RouteNode& child : node.children) {
    if (segment_matches(child, s.head, method, false)) {
      add(child, s.rest, record);
      return;
    }
  }
  node.children.push_back(build(path, record));
}

const RouteNode* match(const RouteNode& node, std::string_view path, uint64_t method, BencEntity& params) {
  Split s = split(path);
  if (!segment_matches(node, s.head, s.rest.empty() ? method : kRouteAnyMethod, true)) return nullptr;
  const RouteNode* found = nullptr;
  if (!s.rest.empty()) {
    Split next = split(s.rest);
    uint64_t next_method = next.rest.empty() ? method : kRouteAnyMethod;
    for (const RouteNode& child : node.children) {
      if (!segment_matches(child, next.head, next_method, true)) continue;
      // The first child that takes the head decides; its siblings are not
      // tried when the rest fails below it.
      found = match(child, s.rest, method, params);
      break;
    }
  } else if (node.handler) {
    found = &node;
  }
  if (found && is_parameter(node.segment)) {
    qstring key("#" + node.segment.substr(1, node.segment.size() - 2));
    // Handed on as it stands in the path: each handler reads its own form
    // (numbers, hexadecimal, URL-safe Base64), none of which is encoded.
    SyncApiCommon::SetText(params, key.c_str(), s.head.data(), s.head.size());
  }
  return found;
}

// The prefix cut back to just after the last '/' before the point where the
// path leaves it or a '{' begins.
void shorten_prefix(qstring& prefix, const char* path) {
  size_t i = 0;
  size_t last_slash = 0;
  while (i < prefix.size() && path[i] && path[i] != '{' && path[i] == prefix[i]) {
    if (path[i] == '/') last_slash = i + 1;
    i++;
  }
  if (i == prefix.size()) return;
  prefix.resize(last_slash);
}

}  // namespace

RouteTable* Router::Create(const RouteRecord* records, size_t count) {
  auto table = std::make_shared<RouteTable>();
  if (count > 0) table->prefix = records[0].path;
  for (size_t r = 0; r < count; r++) {
    const RouteRecord& record = records[r];
    std::string_view path(record.path);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    Split s = split(path);
    uint64_t method = s.rest.empty() ? record.method : kRouteAnyMethod;
    bool added = false;
    for (RouteNode& root : table->roots) {
      if (!segment_matches(root, s.head, method, false)) continue;
      add(root, s.rest, record);
      added = true;
      break;
    }
    if (!added) table->roots.push_back(build(path, record));
    shorten_prefix(table->prefix, record.path);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tables.push_back(table);
  return table.get();
}

void Router::Destroy(RouteTable* table) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_tables.begin(); it != g_tables.end(); ++it) {
    if (it->get() != table) continue;
    g_tables.erase(it);
    return;
  }
}

bool Router::IsApiPath(const char* path) {
  if (!path) return false;
  for (const auto& table : snapshot())
    if (!table->prefix.empty() && strncmp(path, table->prefix.c_str(), table->prefix.size()) == 0) return true;
  return false;
}

int Router::Dispatch(const char* path, uint64_t method, int64_t access_kind, BencEntity& params, qstring& content_type,
                     qstring& answer, SyncApiConnection* connection) {
  std::string_view full(path ? path : "");
  full = full.substr(0, full.find('?'));
  // Set by the router only: a client's own "##PATH" is replaced.
  SyncApiCommon::SetText(params, "##PATH", full.data(), full.size());
  SyncApiCommon::SetText(params, "##METHOD", MethodName(method), strlen(MethodName(method)));
  for (const auto& table : snapshot()) {
    if (table->prefix.empty() || full.substr(0, table->prefix.size()) != std::string_view(table->prefix)) continue;
    std::string_view rest = full;
    size_t doubled = full.rfind("//");
    if (doubled != std::string_view::npos) {
      rest = full.substr(doubled + 2);
    } else if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    }
    for (const RouteNode& root : table->roots) {
      const RouteNode* node = match(root, rest, method, params);
      if (!node) continue;
      int status = node->handler(node->data, access_kind, params, content_type, answer, connection);
      if (status != 0) return status;
      break;
    }
  }
  return 0;
}

const char* Router::MethodName(uint64_t method) {
  static const char* const kNames[] = {"GET", "HEAD", "", "DELETE", "POST", "PUT", "PATCH", "ANY"};
  return method < 8 ? kNames[method] : "";
}

const qstring& Router::Prefix(const RouteTable* table) { return table->prefix; }
