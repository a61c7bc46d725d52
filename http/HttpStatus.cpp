// Reason phrases (see HttpStatus.h).
#include "http/HttpStatus.h"

namespace {

struct Reason {
  int status;
  const char* text;
};

// Entries are in code order, but the lookup does not rely on it; with a duplicate code, the first
// entry would win.
constexpr Reason kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

}  // namespace

// A linear scan of the 24 entries; for example, 418 matches none and gets "Unknown", never null.
const char* http_reason_phrase(int status) {
  for (const Reason& r : kReasons)
    if (r.status == status) return r.text;
  return "Unknown";
}
