// What a desktop window may load (see NavigationRules.h).
#include "gtk/NavigationRules.h"

#include <glib.h>
#include <strings.h>

#include <cstring>

namespace {

bool has_scheme(const std::string& uri, const char* scheme) {
  size_t n = strlen(scheme);
  return uri.size() > n && strncasecmp(uri.c_str(), scheme, n) == 0 && uri[n] == ':';
}

// A file URI naming something inside the root folder: decoded, without a
// "." or ".." component, below the root.
bool file_inside(const std::string& uri, const std::string& ui_root) {
  if (ui_root.empty() || ui_root[0] != '/') return false;
  std::string root = ui_root;
  if (root.back() != '/') root += '/';
  // The fragment and query are no part of the file's name.
  std::string plain = uri.substr(0, uri.find_first_of("?#"));
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(plain.c_str(), &host, nullptr);
  // Another machine's file is not the interface folder.
  bool local = !host || !*host || strcmp(host, "localhost") == 0;
  g_free(host);
  if (!path) return false;
  std::string p(path);
  g_free(path);
  if (!local) return false;
  if (p.compare(0, root.size(), root) != 0 || p.size() == root.size()) return false;
  size_t start = root.size();
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The root as a file URI prefix in a content rule's regular expression:
// every character that is not a letter or a digit is escaped or encoded.
std::string file_prefix_pattern(const std::string& ui_root) {
  std::string root = ui_root;
  if (root.back() != '/') root += '/';
  gchar* uri = g_filename_to_uri(root.c_str(), nullptr, nullptr);
  if (!uri) return std::string();
  std::string out = "^";
  for (const char* c = uri; *c; c++) {
    if (g_ascii_isalnum(*c)) {
      out += *c;
    } else if (*c == '/' || *c == ':' || *c == '%' || *c == '-' || *c == '_' || *c == '~') {
      out += *c;
    } else {
      // Escaped as a literal in the rule's pattern (two backslashes in JSON).
      out += "\\\\";
      out += *c;
    }
  }
  g_free(uri);
  return out;
}

}  // namespace

NavigationVerdict DecideNavigation(const std::string& uri, const std::string& ui_root) {
  if (has_scheme(uri, "qvsyncui")) return NavigationVerdict::kAllow;
  if (has_scheme(uri, "file"))
    return file_inside(uri, ui_root) ? NavigationVerdict::kAllow : NavigationVerdict::kRefuse;
  if (has_scheme(uri, "http") || has_scheme(uri, "https")) return NavigationVerdict::kOpenOutside;
  return NavigationVerdict::kRefuse;
}

std::string InterfaceOnlyContentRules(const std::string& ui_root) {
  std::string rules = R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
                      R"({"trigger":{"url-filter":"^qvsyncui:"},"action":{"type":"ignore-previous-rules"}})";
  if (!ui_root.empty() && ui_root[0] == '/') {
    std::string prefix = file_prefix_pattern(ui_root);
    if (!prefix.empty())
      rules += R"(,{"trigger":{"url-filter":")" + prefix + R"("},"action":{"type":"ignore-previous-rules"}})";
  }
  rules += "]";
  return rules;
}
