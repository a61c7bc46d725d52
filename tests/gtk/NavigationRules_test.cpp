// What a desktop window may load: interface pages only, http and https links
// to the desktop's browser, everything else refused; and the resource rule
// that lets only the interface's own files through.
#include "gtk/NavigationRules.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/BencJson.h"

namespace {

// Each case pairs a URI and an interface root with the verdict DecideNavigation must give. Scheme
// names match in any case (QVSYNCUI, HTTPS), and http and https are the only schemes sent outside.
// With an empty root no file URI is allowed.
TEST(NavigationRules, Verdicts) {
  using V = NavigationVerdict;
  // For file URIs only a path strictly under the root passes. The root itself (with or without its
  // slash), a sibling sharing its prefix (/uix), a ".." step (plain or percent-encoded as %2E%2E)
  // and a URI with a host are all refused.
  struct Case {
    const char* uri;
    const char* root;
    V verdict;
  } cases[] = {
      {"qvsyncui://sync/index.html", "", V::kAllow},
      {"QVSYNCUI://sync/index.html#/folders", "", V::kAllow},
      {"http://example.com/", "", V::kOpenOutside},
      {"HTTPS://example.com/a?b=c", "/ui", V::kOpenOutside},
      {"file:///ui/index.html", "/ui", V::kAllow},
      {"file:///ui/index.html", "/ui/", V::kAllow},
      {"file:///ui/css/a%20b.css?x#y", "/ui", V::kAllow},
      {"file:///ui/index.html", "", V::kRefuse},
      {"file:///ui", "/ui", V::kRefuse},
      {"file:///ui/", "/ui", V::kRefuse},
      {"file:///uix/index.html", "/ui", V::kRefuse},
      {"file:///ui/../etc/passwd", "/ui", V::kRefuse},
      {"file:///ui/%2E%2E/etc/passwd", "/ui", V::kRefuse},
      {"file:///etc/passwd", "/ui", V::kRefuse},
      {"file://host/ui/index.html", "/ui", V::kRefuse},
      {"ftp://example.com/", "/ui", V::kRefuse},
      {"javascript:alert(1)", "/ui", V::kRefuse},
      {"data:text/html,<p>x</p>", "/ui", V::kRefuse},
      {"about:blank", "/ui", V::kRefuse},
      {"mailto:a@example.com", "/ui", V::kRefuse},
      {"httpx://example.com/", "/ui", V::kRefuse},
      {"", "/ui", V::kRefuse},
  };
  // The message names both the URI and the root, so a failing case can be told apart in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(DecideNavigation(c.uri, c.root), c.verdict) << c.uri << " in " << c.root;
}

// An empty root gives two rules; any other root adds a third for its files.
TEST(NavigationRules, ResourceRulesAreJsonThatKeepTheInterface) {
  struct Case {
    const char* root;
    size_t rules;
    const char* kept_prefix;  // the last rule's pattern, when there is one for files
  } cases[] = {
      {"", 2, nullptr},
      {"/home/ann/ui", 3, "^file:///home/ann/ui/"},
      {"/home/ann/my ui (dev)/", 3, "^file:///home/ann/my%20ui%20\\(dev\\)/"},
      {"/a.b/ui", 3, "^file:///a\\.b/ui/"},
  };
  for (const auto& c : cases) {
    std::string rules = InterfaceOnlyContentRules(c.root);
    // The rule text is parsed back as JSON, and the rule list is read as the first entry of the
    // parser's result.
    BencJson json(rules.c_str(), static_cast<int64_t>(rules.size()));
    BencEntity* list = json.result().list_at(0);
    ASSERT_TRUE(list) << rules;
    ASSERT_EQ(list->list_size(), static_cast<int64_t>(c.rules)) << rules;
    // rule(i, part, key) reads the string key in the dictionary part ("trigger" or "action") of
    // rule i, assuming both are present.
    auto rule = [&](int64_t i, const char* part, const char* key) {
      return std::string(list->list_get_dict(i)->get_dict(part)->get_string(key).c_str());
    };
    EXPECT_EQ(rule(0, "action", "type"), "block");
    EXPECT_EQ(rule(1, "trigger", "url-filter"), "^qvsyncui:");
    if (c.kept_prefix) {
      EXPECT_EQ(rule(2, "trigger", "url-filter"), c.kept_prefix) << rules;
      EXPECT_EQ(rule(2, "action", "type"), "ignore-previous-rules");
    }
  }
}

}  // namespace
