// The query parameters of a link (see QueryDictionary.h).
#include "shell/QueryDictionary.h"

#include "foundation/codecs.h"
#include "foundation/templates.h"

std::map<std::string, std::string> QueryDictionary(std::string_view url) {
  std::map<std::string, std::string> out;
  qstring text(url.data(), url.size());
  url_decode_string(text);  // "+" becomes a blank there too
  const size_t n = text.size();
  size_t pos = 0;
  // "&" and "?" are passed over wherever a piece would begin.
  auto skip = [&] {
    while (pos < n && (text[pos] == '&' || text[pos] == '?')) pos++;
  };
  skip();
  pos = text.find('?', pos);
  if (pos == qstring::npos) return out;
  for (;;) {
    skip();
    if (pos >= n) break;
    size_t end = text.find('&', pos);
    if (end == qstring::npos) end = n;
    std::string_view piece(text.data() + pos, end - pos);
    pos = end;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) continue;
    out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return out;
}
