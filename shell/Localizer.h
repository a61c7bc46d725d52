// The shell's translations: the archive "qvsync.lng" (a ZIP beside "ui.zip"
// holding "english.txt" and one "<Display name>!<code>.txt" per language,
// line i of a language file translating line i of "english.txt"). The
// dictionary is keyed by the English text and reached through
// LocalizeString: the shell's dictionary is asked first, then the core's
// "sync.lng" table. Texts handed out stay valid for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ShellDefaults;

class Localizer {
 public:
  // The shared instance.
  static Localizer& Instance();
  // The shared instance's Find: the start-up wiring makes it the first
  // source of LocalizeString.
  static const char* Overlay(const char* english);

  // Builds the dictionary from the archive for the packed "language"
  // setting (-1: the system language, `system_language`). A missing or
  // unreadable archive, a missing language or a language file whose line
  // count differs from "english.txt" leaves every text English (special
  // names replaced). A translation that asks for other format arguments
  // than its English text is not used. False when no dictionary was built.
  bool Load(const std::string& archive_path, int32_t language, const std::string& system_language);

  // The translation of a text: the dictionary's, else the text with the
  // special names replaced (remembered, so the pointer stays valid).
  const char* Translate(const char* english);
  // The dictionary's translation, or null when the text has none and holds
  // no special name (the next source is then asked).
  const char* Find(const char* english);

  // The code of the translation in use ("en" at first).
  std::string LangCode() const;
  // The display name of the chosen language ("" when the system's is
  // followed); the display names and codes the archive offers.
  std::string CurrentLanguage() const;
  std::map<std::string, std::string> LanguageCodes() const;

  // Chooses a language by display name for the next start: the packed code
  // goes into the "language" setting (-1 for a name the archive does not
  // offer: follow the system), and "QVSYNC_LOCALIZE_BUILD" is set in the
  // shell's defaults.
  void SetCurrentLanguage(const std::string& name, ShellDefaults& defaults);
  // The first start of the shell chooses English once, unless
  // "QVSYNC_LOCALIZE_BUILD" is already set.
  void InitLanguageChoice(ShellDefaults& defaults);

  // Replaces the dictionary (the translators' check); older texts stay valid.
  void ReplaceDictionary(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  Localizer();
  const std::string* Stored(const std::string& text);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, const std::string*> dictionary_;
  // Every text handed out, kept for the life of the process.
  std::vector<std::unique_ptr<std::string>> texts_;
  std::string lang_code_ = "en";
  std::string current_language_;
  std::map<std::string, std::string> language_codes_{{"English", "en"}};
};

// "qvsync.lng" in the folder of the running executable (beside "ui.zip").
std::string ShellLanguageArchivePath();
// The code of the shell's interface language: the translation of "en".
std::string GetShellLanguageCode();
