// Log masking of the script object's requests, replies and events, by key
// name on the parsed value.
#include "DesktopUI/ApiLogMask.h"

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"

namespace {

std::string lower(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A link that may carry a key: any "qvsync://" link, or a web link with a
// query or fragment (share links put the key there).
bool holds_link(const std::string& text) {
  std::string s = lower(text.c_str());
  if (s.find("qvsync://") != std::string::npos) return true;
  for (const char* scheme : {"https://", "http://"}) {
    size_t at = s.find(scheme);
    if (at != std::string::npos && s.find_first_of("?#", at) != std::string::npos) return true;
  }
  return false;
}

void mask_tree(BencEntity& value) {
  if (value.is_dict()) {
    BencDict* items = value.dict_items();
    if (!items) return;
    for (auto& item : *items) {
      BencEntity& child = item.second;
      const std::string key(item.first.bytes(), item.first.length());
      if (child.is_string() && IsMaskedLogKey(key.c_str())) {
        child.set_string_utf8(MaskedLogValue(key.c_str()));
      } else {
        mask_tree(child);
      }
    }
  } else if (value.is_list()) {
    BencList* items = value.list_items();
    if (!items) return;
    for (BencEntity& child : *items) mask_tree(child);
  } else if (value.is_string()) {
    if (holds_link(value.get_string_decoded().c_str())) value.set_string_utf8("[url]");
  }
}

// The end of the quoted string that starts at `open` (the index of its
// closing quote), or npos when it never ends.
size_t string_end(const std::string& text, size_t open) {
  for (size_t i = open + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// Text that is not JSON (cut short, or not JSON at all): masked key values
// and links are cut out of the quoted strings, and an unquoted link to the
// next blank or quote.
qstring mask_by_markers(const std::string& text) {
  qstring out;
  const char* pending = nullptr;  // replacement for the value of the last key
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = string_end(text, i);
      const bool closed = end != std::string::npos;
      const std::string content = text.substr(i + 1, closed ? end - i - 1 : std::string::npos);
      size_t after = closed ? end + 1 : text.size();
      size_t k = after;
      while (k < text.size() && isspace(static_cast<unsigned char>(text[k]))) k++;
      if (closed && k < text.size() && text[k] == ':') {
        pending = IsMaskedLogKey(content.c_str()) ? MaskedLogValue(content.c_str()) : nullptr;
        out.append(text, i, after - i);
      } else if (pending || holds_link(content)) {
        out += "\"";
        out += pending ? pending : "[url]";
        out += "\"";
        pending = nullptr;
      } else {
        out.append(text, i, after - i);
      }
      i = after;
      continue;
    }
    if (strncasecmp(text.c_str() + i, "qvsync://", 9) == 0) {
      out += "[url]";
      while (i < text.size() && text[i] != '"' && !isspace(static_cast<unsigned char>(text[i]))) i++;
      continue;
    }
    if (!isspace(static_cast<unsigned char>(c)) && c != ':') pending = nullptr;
    out += c;
    i++;
  }
  return out;
}

}  // namespace

bool IsMaskedLogKey(const char* key) {
  const std::string k = lower(key);
  return k.find("secret") != std::string::npos || k.find("password") != std::string::npos ||
         k.find("token") != std::string::npos || k.find("link") != std::string::npos || ends_with(k, "pwd") ||
         k == "folder";
}

const char* MaskedLogValue(const char* key) {
  const std::string k = lower(key);
  if (k.find("password") != std::string::npos || ends_with(k, "pwd")) return "[password]";
  if (k == "folder") return "[folder]";
  if (k.find("link") != std::string::npos) return "[url]";
  return "[secret]";
}

qstring MaskJsonForLog(const char* json) {
  if (!json || !*json) return qstring();
  BencJson reader(json, -1);
  BencEntity& documents = reader.result();
  if (reader.last_status() != JsonParser::kOk || reader.too_deep() || documents.list_size() < 1) {
    return mask_by_markers(json);
  }
  BencEntity* root = documents.list_at(0);
  mask_tree(*root);
  return root->to_json_string();
}

qstring MaskQueryForLog(const char* query) {
  const std::string text = query ? query : "";
  qstring out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string pair = text.substr(start, amp - start);
    const size_t eq = pair.find('=');
    qstring name = pair.substr(0, eq).c_str();
    qstring value = eq == std::string::npos ? qstring() : qstring(pair.substr(eq + 1).c_str());
    url_decode_string(name);
    url_decode_string(value);
    if (start) out += "&";
    if (eq != std::string::npos && IsMaskedLogKey(name.c_str())) {
      out.append(pair, 0, eq + 1);
      out += MaskedLogValue(name.c_str());
    } else if (eq != std::string::npos && holds_link(value)) {
      out.append(pair, 0, eq + 1);
      out += "[url]";
    } else {
      out += pair;
    }
    start = amp + 1;
  }
  return out;
}
