// The query parameters of a link as the shell reads them: "+" is a blank
// and percent escapes are decoded first (a "%" without two hexadecimal
// digits stays as it is; a decoded NUL ends the text), then the text after
// the first "?" is cut at every "&". A piece of exactly one "=" gives its
// value under its name, a later name replacing an earlier one; other pieces
// (none or several "=") are ignored. Because decoding comes first, an
// escaped "&" or "=" cuts like a plain one. No "?": no parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

std::map<std::string, std::string> QueryDictionary(std::string_view url);
