// Masking of the requests, replies and events the desktop window's script
// object writes to the log: keys, passwords, tokens, folder paths and links
// that carry keys never reach a log line (logs are uploaded with feedback).
// Values are masked by their key name on the parsed text, so spacing and
// escapes cannot hide them; text that does not parse is masked by markers.
#pragma once

#include "foundation/templates.h"

// Whether a value under this key is masked: names holding "secret",
// "password", "token" or "link", ending in "pwd", or naming a folder path
// ("folder", "path"); any case.
bool IsMaskedLogKey(const char* key);
// The replacement of a value under such a key: "[password]", "[folder]" or
// "[secret]".
const char* MaskedLogValue(const char* key);

// A JSON text with every masked key's string value replaced and every other
// string that holds a link replaced by "[url]", written again as JSON. A
// text that does not parse as JSON: each masked key's quoted value, or the
// rest of the text when the value does not end, is cut out.
qstring MaskJsonForLog(const char* json);
// A query text ("a=1&b=2"): values of masked names, and values holding a
// link, replaced; other pairs kept as sent.
qstring MaskQueryForLog(const char* query);
