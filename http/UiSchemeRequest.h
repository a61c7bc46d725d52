// The desktop window's "qvsyncui" requests answered from the interface files:
// which file a URI names, its content type, and the answer (the bytes, or not
// found). Toolkit-free, so the mapping is tested and fuzzed headless; the web
// view's scheme handler only hands the answer on.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class HtmlUIStorage;

// The interface's relative path named by "qvsyncui://sync/<path>", without
// its query or fragment, percent-decoded. False for any other scheme or host,
// and for a path that could leave the interface's files (a ".." component,
// also encoded, or a NUL byte) or names nothing.
bool UiSchemeRelativePath(const char* uri, qstring* relative);

// The content type by the path's suffix; "text/html" for any other suffix.
const char* UiSchemeContentType(const char* path);

struct UiSchemeAnswer {
  // 200 with the file, or 404.
  int status = 404;
  const char* content_type = "text/html";
  Vector<uint8_t> body;
};

// The answer to one request of the scheme.
void AnswerUiSchemeRequest(HtmlUIStorage& storage, const char* uri, UiSchemeAnswer* answer);
