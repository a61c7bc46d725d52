// The "qvsyncui" requests (see UiSchemeRequest.h).
#include "http/UiSchemeRequest.h"

#include <strings.h>

#include <cstring>

#include "foundation/paths.h"
#include "http/HtmlUIStorage.h"

namespace {

constexpr char kScheme[] = "qvsyncui:";
constexpr char kHost[] = "//sync/";

// First match wins, as the pages were built against this order.
const struct {
  const char* suffix;
  const char* type;
} kContentTypes[] = {
    {".html", "text/html"},        {".js", "application/javascript"},
    {".css", "text/css"},          {".png", "image/png"},
    {".gif", "image/gif"},         {".jpg", "image/jpg"},
    {".jpeg", "image/jpeg"},       {".bmp", "image/bmp"},
    {".json", "application/json"}, {".svg", "image/svg+xml"},
};

}  // namespace

bool UiSchemeRelativePath(const char* uri, qstring* relative) {
  relative->clear();
  if (!uri || strncasecmp(uri, kScheme, sizeof(kScheme) - 1) != 0) return false;
  const char* rest = uri + sizeof(kScheme) - 1;
  if (strncmp(rest, kHost, sizeof(kHost) - 1) != 0) return false;
  // Keep the leading "/" of the path: the normaliser drops what precedes it.
  const char* path = rest + sizeof(kHost) - 2;
  size_t length = strcspn(path, "?#");
  qstring normal;
  if (!url_path_normalize(qstring(path, length).c_str(), normal) || normal.empty()) return false;
  *relative = normal;
  return true;
}

const char* UiSchemeContentType(const char* path) {
  size_t length = strlen(path);
  // Suffixes are compared with case, so "A.JS" matches no row and gets "text/html".
  for (const auto& row : kContentTypes) {
    size_t n = strlen(row.suffix);
    if (length >= n && memcmp(path + length - n, row.suffix, n) == 0) return row.type;
  }
  return "text/html";
}

void AnswerUiSchemeRequest(HtmlUIStorage& storage, const char* uri, UiSchemeAnswer* answer) {
  // Status and body are reset first, so each early return leaves a 404 with no body. The content
  // type is set only once the path is accepted.
  answer->status = 404;
  answer->body.clear();
  qstring relative;
  if (!UiSchemeRelativePath(uri, &relative)) return;
  answer->content_type = UiSchemeContentType(relative.c_str());
  // A nonzero result from the store is a failure. Any bytes it left in the body are dropped so a
  // 404 never carries them.
  if (storage.GetFile(relative.c_str(), &answer->body) != 0) {
    answer->body.clear();
    return;
  }
  answer->status = 200;
}
