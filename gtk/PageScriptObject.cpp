// The page's script object (see PageScriptObject.h).
#include "gtk/PageScriptObject.h"

#include "foundation/bencoding.h"

namespace {

// A JSON string literal of the text (also a script string literal).
std::string quoted(const std::string& text) {
  BencEntity value;
  value.init_text(text.c_str(), static_cast<int64_t>(text.size()));
  qstring json = value.to_json_string();
  return std::string(json.c_str(), json.size());
}

}  // namespace

std::string PageObjectScript(const std::string& object_name, const std::vector<PageMember>& members) {
  // The channel is taken before any page script runs, so a page cannot put
  // its own function in its place.
  std::string s =
      "(function () {\n"
      "'use strict';\n"
      "const channel = window.webkit.messageHandlers." +
      std::string(kPageChannel) +
      ";\n"
      "const post = channel.postMessage.bind(channel);\n"
      "const object = {};\n"
      "const values = {};\n";
  for (const auto& m : members) {
    std::string name = quoted(m.name);
    if (m.properties & 0x100) {
      s += "Object.defineProperty(object, " + name +
           ", {enumerable: true, value: function (...args) {\n"
           "  return post({member: " +
           name +
           ", flags: 1, args: args});\n"
           "}});\n";
    } else if (m.properties & 0x1) {
      s += "values[" + name + "] = " + (m.value_json.empty() ? "undefined" : m.value_json) +
           ";\n"
           "Object.defineProperty(object, " +
           name +
           ", {enumerable: true,\n"
           "  get: function () { return values[" +
           name +
           "]; },\n"
           "  set: function (value) {\n"
           "    post({member: " +
           name +
           ", flags: 4, args: [value]}).then(function (ok) {\n"
           "      if (ok === true) values[" +
           name +
           "] = value;\n"
           "    });\n"
           "  }});\n";
    }
  }
  s += "Object.freeze(object);\n"
       "Object.defineProperty(window, " +
       quoted(object_name) +
       ", {value: object, enumerable: true});\n"
       "})();\n";
  return s;
}
