// The shell's translations from "qvsync.lng" (see Localizer.h).
#include "shell/Localizer.h"

#include <cerrno>
#include <cstring>

#include "foundation/FileData.h"
#include "foundation/LocalizedFormat.h"
#include "foundation/ZipArchive.h"
#include "foundation/qvlog.h"
#include "platform/Localize.h"
#include "runtime/settings.h"
#include "shell/LocalizerText.h"
#include "shell/ProgramFolder.h"
#include "shell/ShellDefaults.h"

namespace {

// Forwards to the shared instance's Find, so the overlay sees the same dictionary as every other
// caller.
const char* overlay(const char* english) { return Localizer::Instance().Find(english); }

// Copies a whole archive entry into a string. Returns false, leaving `out` untouched, when the
// entry can't be read.
bool read_entry(ZipArchive& zip, const std::string& name, std::string* out) {
  Vector<uint8_t> bytes;
  if (!zip.read_file(name.c_str(), &bytes)) return false;
  out->assign(reinterpret_cast<const char*>(bytes.begin()), static_cast<size_t>(bytes.count));
  return true;
}

// When a text has no dictionary entry, this decides whether Find still hands back a copy with the
// names replaced, or null.
bool has_special_name(const char* text) { return strstr(text, "%APPNAME%") || strstr(text, "%APPSHORTNAME%"); }

}  // namespace

Localizer::Localizer() = default;

const char* Localizer::Overlay(const char* english) { return overlay(english); }

Localizer& Localizer::Instance() {
  // The instance is never deleted, so pointers into texts_ stay valid even while static objects
  // are being destroyed.
  static Localizer* instance = new Localizer();  // used until the process ends
  return *instance;
}

const std::string* Localizer::Stored(const std::string& text) {
  // Each text lives in its own heap string. When the vector grows, those strings don't move, so
  // pointers returned earlier stay valid.
  texts_.push_back(std::make_unique<std::string>(text));
  return texts_.back().get();
}

bool Localizer::Load(const std::string& archive_path, int32_t language, const std::string& system_language) {
  // Whatever happens below, no earlier language's texts stay in use.
  ReplaceDictionary({});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any failure return below then reports "en" through LangCode.
    lang_code_ = "en";
  }
  ZipArchive zip;
  std::shared_ptr<FileData> data = FileData::load_regular(archive_path.c_str());
  // The archive is opened only if the file loaded without error. A missing file (ENOENT) returns
  // false without an error log.
  if (!data->error()) zip.open(data);
  if (!zip.is_open()) {
    // Without the archive (a build that ships none) every text is English.
    if (data->error() != ENOENT) log_error("Shell language archive %s is unreadable", archive_path.c_str());
    return false;
  }

  // Display names and codes, and the entry of each code.
  std::map<std::string, std::string> codes{{"English", "en"}};
  // English is seeded in both maps, so it is always offered even though "english.txt" has no "!".
  std::map<std::string, std::string> entries{{"en", "english.txt"}};
  for (const qstring& member : zip.entry_names()) {
    std::string name(member.c_str());
    size_t bang = name.find('!');
    if (bang == std::string::npos) continue;
    size_t dot = name.find('.', bang + 1);
    if (dot == std::string::npos) continue;
    // For example, "French!fr.txt" gives codes["French"] = "fr" and entries["fr"] =
    // "French!fr.txt". A name with no "!", or no "." after it, is skipped, and a later duplicate
    // overwrites the earlier one.
    std::string code = name.substr(bang + 1, dot - bang - 1);
    codes[name.substr(0, bang)] = code;
    entries[code] = name;
  }

  std::string code, chosen_name;
  if (language == -1) {
    // A system choice leaves chosen_name empty, so CurrentLanguage reports "".
    code = FoldLanguageCode(system_language);
  } else {
    code = UnpackLanguageCode(language);
    // If no display name maps to the code, chosen_name stays empty. If several do, the last one in
    // map order wins.
    for (const auto& [display, c] : codes)
      if (c == code) chosen_name = display;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    language_codes_ = codes;
    current_language_ = chosen_name;
  }
  if (entries.find(code) == entries.end()) {
    // A code of three or more characters that the archive lacks falls back to its first two:
    // "frCA" becomes "fr" when "fr" is offered. Any other missing code returns false with
    // lang_code_ still "en".
    if (code.size() >= 3 && entries.count(code.substr(0, 2)))
      code = code.substr(0, 2);
    else
      return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lang_code_ = code;
  }

  std::string english_text, translated_text;
  // For "en", both reads use "english.txt", so each text maps to itself, with its special names
  // replaced.
  if (!read_entry(zip, "english.txt", &english_text) || !read_entry(zip, entries[code], &translated_text)) {
    log_error("Shell language archive: can't read english.txt or %s", entries[code].c_str());
    return false;
  }
  std::vector<std::string> english = SplitLines(english_text);
  std::vector<std::string> translated = SplitLines(translated_text);
  // Lines are paired by index, so any count mismatch rejects the whole file. The dictionary stays
  // as it was emptied at the start.
  if (english.size() != translated.size()) {
    log_error("Shell language archive: %s has %u lines, english.txt %u; the texts stay English", entries[code].c_str(),
              static_cast<unsigned>(translated.size()), static_cast<unsigned>(english.size()));
    return false;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(english.size());
  // Both sides are unescaped, so the dictionary key is the text as callers pass it, with real line
  // feeds and tabs.
  for (size_t i = 0; i < english.size(); i++) pairs.emplace_back(UnescapeLine(english[i]), UnescapeLine(translated[i]));
  ReplaceDictionary(pairs);
  return true;
}

void Localizer::ReplaceDictionary(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the map is cleared. Strings in texts_ survive, so pointers handed out before this call
  // stay valid.
  dictionary_.clear();
  unsigned refused = 0;
  for (const auto& [english, translation] : pairs) {
    // The texts are used as formats, with the special names in place: a
    // translation asking for other arguments would make the formatter read
    // what is not there.
    const std::string reference = ReplaceSpecialNames(english);
    std::string text = ReplaceSpecialNames(translation);
    // The English text and its translation must give the same result from format_conversions. When
    // they don't, the English text (names replaced) is stored in place of the translation.
    if (format_conversions(reference.c_str()) != format_conversions(text.c_str())) {
      refused++;
      text = reference;
    }
    // The key is the English text exactly as given, before its special names are replaced.
    dictionary_[english] = Stored(text);
  }
  if (refused)
    log_error(
        "Shell language archive: %u translations ask for other format arguments than "
        "their English text and are not used",
        refused);
}

const char* Localizer::Find(const char* english) {
  if (!english) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dictionary_.find(english);
  if (it != dictionary_.end()) return it->second->c_str();
  // A miss returns null so LocalizeString can ask the next source. A text holding a special name
  // is instead replaced once, cached under its original key, and found in the map on the next
  // call.
  if (!has_special_name(english)) return nullptr;
  const std::string* replaced = Stored(ReplaceSpecialNames(english));
  dictionary_[english] = replaced;
  return replaced->c_str();
}

const char* Localizer::Translate(const char* english) {
  if (!english) return nullptr;
  const char* found = Find(english);
  // Falls back to the caller's own pointer, never null for a non-null input.
  return found ? found : english;
}

std::string Localizer::LangCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lang_code_;
}

std::string Localizer::CurrentLanguage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_language_;
}

std::map<std::string, std::string> Localizer::LanguageCodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return language_codes_;
}

void Localizer::SetCurrentLanguage(const std::string& name, ShellDefaults& defaults) {
  // Stays -1 (follow the system) when the name is empty or not offered by the archive;
  // current_language_ is then left empty.
  int32_t packed = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_language_.clear();
    auto it = language_codes_.find(name);
    if (!name.empty() && it != language_codes_.end()) {
      current_language_ = name;
      packed = PackLanguageCode(it->second);
    }
  }
  g_settings.language = packed;
  // Setting this flag stops InitLanguageChoice from overriding the choice at the next start.
  defaults.SetBool("QVSYNC_LOCALIZE_BUILD", true);
}

void Localizer::InitLanguageChoice(ShellDefaults& defaults) {
  if (!defaults.GetBool("QVSYNC_LOCALIZE_BUILD")) SetCurrentLanguage("English", defaults);
}

std::string ShellLanguageArchivePath() { return ProgramFolder() + "qvsync.lng"; }

// The dictionary's translation of the line "en" serves as the language code. With no dictionary,
// the result is "en" itself.
std::string GetShellLanguageCode() { return Localizer::Instance().Translate("en"); }
