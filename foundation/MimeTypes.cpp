// The extension table, in lookup order: the first entry of an extension wins.
#include "foundation/MimeTypes.h"

#include <strings.h>

#include <cstring>

namespace {

// One row of the lookup table: an extension without its dot, compared without regard to case, and
// the content type text returned for it.
struct MimeEntry {
  const char* ext;
  const char* type;
};

// Scanned from the top on each lookup, so for an extension listed twice only the first row is ever
// returned: "mp2" gives "audio/mpeg", never "video/mpeg".
const MimeEntry kMimeTypes[] = {
    {"gif", "image/gif"},        {"bmp", "image/bmp"},
    {"htm", "text/html"},        {"html", "text/html"},
    {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
    {"png", "image/png"},        {"svg", "image/svg+xml"},
    {"txt", "text/plain"},       {"css", "text/css"},
    {"js", "text/javascript"},   {"ico", "image/vnd.microsoft.icon"},
    {"mp3", "audio/mpeg"},       {"aac", "audio/aac"},
    {"aif", "audio/aiff"},       {"aiff", "audio/aiff"},
    {"au", "audio/basic "},  // the trailing blank is what peers have always been sent
    {"mka", "audio/x-matroska"}, {"mp1", "audio/mp1"},
    {"mp2", "audio/mpeg"},       {"m4a", "audio/mp4a-latm"},
    {"mpa", "audio/mpeg"},       {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},        {"ram", "audio/x-pn-realaudio"},
    {"wav", "audio/wav"},        {"wma", "audio/x-ms-wma"},
    {"asf", "video/x-ms-asf"},   {"mp2", "video/mpeg"},
    {"mp4", "video/mp4"},        {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},       {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},  {"moov", "video/quicktime"},
    {"qt", "video/quicktime"},   {"avi", "video/avi"},
    {"divx", "video/divx"},      {"flv", "video/x-flv"},
    {"m1v", "video/mpeg"},       {"m2v", "video/mpeg"},
    {"m4v", "video/x-m4v"},      {"mkv", "video/x-matroska"},
    {"ogm", "video/ogg"},        {"ogv", "video/ogg"},
    {"vob", "video/vob"},        {"wmv", "video/x-ms-wmv"},
    {"3gp", "video/3gpp"},       {"qt", "video/quicktime"},
    {"asf", "video/x-ms-asf"},   {"avi", "video/x-msvideo"},
    {"ogx", "application/ogg"},  {"swa", "application/x-director"},
};

}  // namespace

// Takes the text after the last "." of the whole name, so a dot in a directory part counts too:
// "dir.d/file" looks up "d/file" and finds nothing.
const char* get_mime_type(const char* file_name) {
  if (!file_name) return nullptr;
  // A name ending in "." leaves an empty extension, which matches no row and gives null.
  const char* dot = strrchr(file_name, '.');
  if (!dot) return nullptr;
  for (const MimeEntry& e : kMimeTypes)
    if (strcasecmp(dot + 1, e.ext) == 0) return e.type;
  return nullptr;
}
