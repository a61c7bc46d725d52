// The script object a desktop window's page sees (window.qvsync). Page
// scripts run in the web process; the object is made there at the start of
// every document by this script, with exactly the members of the native
// dispatch object's table: a method posts {member, flags 1, args} on the
// window's message channel and answers a promise of the native result; a
// readable property reads the value the native side had when the document
// started, and writing one posts {member, flags 4, args [value]}. Nothing
// else of the native side is named, and the object cannot be changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The name of the window's message channel (window.webkit.messageHandlers.<name>).
inline constexpr char kPageChannel[] = "qvsync";

struct PageMember {
  std::string name;
  uint32_t properties = 0;  // 0x100 a method, 0x1 a readable property
  std::string value_json;   // a readable property's value, as JSON
};

// The document-start script that defines window.<object_name>.
std::string PageObjectScript(const std::string& object_name, const std::vector<PageMember>& members);
