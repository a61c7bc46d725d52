// The user's language from the locale variables (see SystemLanguage.h).
#include "platform/SystemLanguage.h"

#include <cstdlib>
#include <cstring>

std::string SystemLanguageFromLocale(const char* text) {
  if (!text) return std::string();
  // Cuts at the first '.', '@' or ':'. "pt_BR.UTF-8" keeps "pt_BR", and a $LANGUAGE list "de:en"
  // keeps "de".
  std::string code(text, strcspn(text, ".@:"));
  if (code == "C" || code == "POSIX") return std::string();
  for (char& c : code)
    if (c == '_') c = '-';
  static const struct {
    const char* from;
    const char* to;
  } kFolded[] = {{"pt", "ptBR"}, {"es", "esES"}, {"zh-Hant", "zhTW"}, {"zh-Hans", "zhCN"}};
  // Compared after '_' became '-', so "zh_Hant" folds to "zhTW". "pt_BR" is not folded and becomes
  // "ptBR" below.
  for (const auto& f : kFolded)
    if (code == f.from) return f.to;
  std::string out;
  for (char c : code)
    if (c != '-') out += c;
  return out;
}

std::string GetSystemLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string code = SystemLanguageFromLocale(getenv(name));
    if (!code.empty()) return code;
  }
  return "en";
}
