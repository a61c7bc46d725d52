// The core's table of user-visible texts and its translations: built-in
// English texts, a language pack "sync.lng" (a ZIP with "english.txt", one
// "<Display name>!<code>.txt" per language and "version") in the storage
// folder, and a translator's override file with its report.
//
// Start-up (core main, before the settings are loaded):
//   InitBuiltinStrings();
//   LoadLanguage(-1);            // the "language" setting is not loaded yet
// After a new "language" setting is stored: LoadLanguage(g_settings.language).
//
// A translation is used only when it asks for the same format arguments as
// the English text (texts are used as formats); refused ones stay English
// and are listed in the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

constexpr int kLanguageStringCount = 307;

// Entries that the core reads by number.
enum LanguageStringIndex : int {
  kStrLanguageCode = 3,  // "en", translated into each language's code
  kStrAddedFile = 12,
  kStrLanguageReportNotice = 172,
  kStrFileRecovered = 255,
  kStrDurationDaysHours = 266,  // 266 to 271: the duration formats
};

// Packed language code: the bytes of the code up to the first "." (at most
// four), byte i shifted left by 8 * i ("de" is 0x6564); -1 for an empty or
// null text.
int32_t LanguageCodeToInt(const char* text);
// The code text of a packed code: "en" for 0, "" for a negative code. The
// buffer takes at most `size` bytes with the NUL (5 hold every code).
void LanguageIntToCode(char* buffer, size_t size, int32_t code);

// Fills the table with the built-in English texts ("%APPNAME%" and
// "%APPSHORTNAME%" replaced). Safe to call more than once.
void InitBuiltinStrings();
// Whether InitBuiltinStrings has run.
bool BuiltinStringsReady();
// The table's text for an English one: the loaded language's, else the
// text itself (also before InitBuiltinStrings). The start-up wiring makes
// it the source of LocalizeString.
const char* TranslateEnglish(const char* english);

// Loads the language of a packed code (-1: the system language) from
// "sync.lng" in the storage folder, then applies the override file
// "<executable name>.lang.txt" of the storage folder when it exists, and
// writes "<executable name>.log" there when texts could not be placed.
void LoadLanguage(int32_t code);

// The current text of an entry (its first text when it holds several),
// valid for the life of the process; "" for a reserved or invalid entry.
// `length` (optional) gets the whole entry's length, inner NULs included.
const char* GetLanguageString(int index, size_t* length = nullptr);

// The code of the language in use ("en" when no translation is in use): the
// translation of entry 3.
qstring GetCurrentLanguageCode();

// A language that the last load found ("English" has code 0 and no member).
struct LanguageInfo {
  qstring name;
  int32_t code = 0;
  qstring member;
};
std::vector<LanguageInfo> GetLanguageList();
// The "version" of the last pack read, or 0.
int32_t GetLanguagePackVersion();

// The override file and the report (storage folder; the program's own
// folder is not writable for a user service).
qstring LanguageOverridePath();
qstring LanguageReportPath();

// The built-in English text of an entry, with its placeholders and 0x01
// for inner NULs; "" for a reserved entry.
const char* BuiltinLanguageText(int index);
