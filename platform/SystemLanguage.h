// The user's language as the desktop names it, for the device facts the API
// reports: taken from the locale variables the shell sets.
#pragma once

#include <string>

// The language code of one locale text ("pt_BR.UTF-8", "en-GB", "zh_Hant"):
// encoding and modifier dropped, a few bare or script codes folded to the
// country the translations use ("pt" -> "ptBR", "es" -> "esES", "zh-Hant" ->
// "zhTW", "zh-Hans" -> "zhCN"), every "-" and "_" removed. "" for an empty
// text and for the "C" and "POSIX" locales, which name no language.
std::string SystemLanguageFromLocale(const char* text);

// The code of the first of $LANGUAGE (its first entry), $LC_ALL,
// $LC_MESSAGES and $LANG that names a language; "en" when none does.
std::string GetSystemLanguage();
