// The shell's translations: the archive's languages chosen by setting, by
// system language and by the two-letter fallback; a language file of the
// wrong length and unsafe translations left English; special names, the
// markup and the accelerator clean-up; the core's "sync.lng" and the
// shell's "qvsync.lng" translating side by side through LocalizeString; the
// language choice kept in the setting and the shell's defaults.
#include "shell/Localizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LanguageFiles.h"
#include "platform/Localize.h"
#include "shell/LocalizerText.h"
#include "shell/ShellDefaults.h"
#include "tests/foundation/zip_support.h"
#include "tests/runtime/settings_support.h"

namespace {

void write_archive(const std::string& path, const std::vector<EntrySpec>& entries) {
  std::vector<EntrySpec> deflated = entries;
  for (EntrySpec& e : deflated) e.method = Z_DEFLATED;
  write_zip(path, deflated);
}

const char kEnglish[] = "en\r\nPause syncing\r\n%APPNAME% is up to date\r\nLine\\none\r\n%d files\r\n";
const char kGerman[] =
    "de\r\nSynchronisierung anhalten\r\n%APPSHORTNAME% ist aktuell\r\nZeile\\neins\r\n%d Dateien\r\n";
const char kTaiwan[] = "zhTW\nTW pause\nTW %APPNAME%\nTW line\n%d TW\n";
const char kBrazil[] = "ptBR\nPausar\nBR\nBR linha\n%s arquivos\n";  // "%s" where "%d" stands
const char kShort[] = "fr\nPause\nFR\nFR ligne\n";                   // one line fewer

class LocalizerTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    archive = dir / "qvsync.lng";
    write_archive(archive, {{"english.txt", kEnglish},
                            {"Deutsch!de.txt", kGerman},
                            {"Taiwan!zhTW.txt", kTaiwan},
                            {"Brasil!ptBR.txt", kBrazil},
                            {"Francais!fr.txt", kShort},
                            {"readme.txt", "no language"},
                            {"Odd!name", "no dot"}});
  }
  std::string archive;
};

}  // namespace

TEST_F(LocalizerTest, LanguageChosenBySettingSystemAndFallback) {
  Localizer& l = Localizer::Instance();
  const struct {
    int32_t setting;
    const char* system;
    bool built;
    const char* code;
    const char* pause;
  } rows[] = {
      {PackLanguageCode("de"), "fr", true, "de", "Synchronisierung anhalten"},
      {PackLanguageCode("deCH"), "fr", true, "de", "Synchronisierung anhalten"},  // two-letter fallback
      {-1, "zh-Hant-HK", true, "zhTW", "TW pause"},
      {-1, "zhHant", true, "zhTW", "TW pause"},
      {-1, "it", false, "en", "Pause syncing"},                      // no such language
      {PackLanguageCode("fr"), "de", false, "fr", "Pause syncing"},  // one line fewer: English
      {PackLanguageCode("en"), "de", true, "en", "Pause syncing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.system) + " " + UnpackLanguageCode(r.setting));
    EXPECT_EQ(l.Load(archive, r.setting, r.system), r.built);
    EXPECT_EQ(l.LangCode(), r.code);
    EXPECT_STREQ(l.Translate("Pause syncing"), r.pause);
    // Texts without a translation keep their words, special names replaced.
    EXPECT_STREQ(l.Translate("Not in the archive"), "Not in the archive");
    EXPECT_STREQ(l.Translate("About %APPNAME%"), "About Corvenloft Sync");
  }
  const std::map<std::string, std::string> codes = {
      {"Brasil", "ptBR"}, {"Deutsch", "de"}, {"English", "en"}, {"Francais", "fr"}, {"Taiwan", "zhTW"}};
  EXPECT_EQ(l.LanguageCodes(), codes);

  ASSERT_TRUE(l.Load(archive, PackLanguageCode("de"), ""));
  EXPECT_EQ(l.CurrentLanguage(), "Deutsch");
  EXPECT_STREQ(l.Translate("%APPNAME% is up to date"), "Sync ist aktuell");
  EXPECT_STREQ(l.Translate("Line\none"), "Zeile\neins");
  EXPECT_EQ(GetShellLanguageCode(), "de");

  // A translation asking for other format arguments is not used.
  ASSERT_TRUE(l.Load(archive, PackLanguageCode("ptBR"), ""));
  EXPECT_STREQ(l.Translate("Pause syncing"), "Pausar");
  EXPECT_STREQ(l.Translate("%d files"), "%d files");

  // No archive: English, and the shell's code is "en".
  EXPECT_FALSE(l.Load(dir / "missing.lng", PackLanguageCode("de"), ""));
  EXPECT_STREQ(l.Translate("Pause syncing"), "Pause syncing");
  EXPECT_EQ(GetShellLanguageCode(), "en");
}

TEST_F(LocalizerTest, CoreAndShellArchivesTranslateInOneRun) {
  write_archive(dir / "sync.lng", {{"english.txt", "en\r\nAdded file %s\r\nPause syncing\r\n"},
                                   {"Deutsch!de.txt", "de\r\nDatei %s hinzugefuegt\r\nKern-Pause\r\n"}});
  InitBuiltinStrings();
  // Both sources, as the start-up wiring sets them.
  set_localize_overlay(&Localizer::Overlay);
  set_localize_source(&TranslateEnglish);
  LoadLanguage(LanguageCodeToInt("de"));
  Localizer& l = Localizer::Instance();
  ASSERT_TRUE(l.Load(archive, PackLanguageCode("de"), ""));
  // The core's table answers what the shell's dictionary does not hold.
  EXPECT_STREQ(LocalizeString("Added file %s"), "Datei %s hinzugefuegt");
  // A text of both: the shell's dictionary is asked first.
  EXPECT_STREQ(LocalizeString("Pause syncing"), "Synchronisierung anhalten");
  EXPECT_STREQ(LocalizeString("Neither knows this"), "Neither knows this");
  EXPECT_EQ(GetCurrentLanguageCode(), "de");
  EXPECT_EQ(GetShellLanguageCode(), "de");
  LoadLanguage(-1);
  l.Load(dir / "missing.lng", -1, "");
  set_localize_overlay(nullptr);
  set_localize_source(nullptr);
}

TEST_F(LocalizerTest, ChoiceKeptInTheSettingAndTheDefaults) {
  Localizer& l = Localizer::Instance();
  ASSERT_TRUE(l.Load(archive, -1, "de"));
  ShellDefaults defaults((dir / "shell.dat").c_str());
  g_settings.language = -1;
  l.InitLanguageChoice(defaults);  // the first start chooses English once
  EXPECT_EQ(g_settings.language, PackLanguageCode("en"));
  EXPECT_EQ(g_settings.language, 0x6E65);
  EXPECT_TRUE(defaults.GetBool("QVSYNC_LOCALIZE_BUILD"));
  l.SetCurrentLanguage("Taiwan", defaults);
  EXPECT_EQ(UnpackLanguageCode(g_settings.language), "zhTW");
  EXPECT_EQ(l.CurrentLanguage(), "Taiwan");
  l.InitLanguageChoice(defaults);  // already chosen: unchanged
  EXPECT_EQ(UnpackLanguageCode(g_settings.language), "zhTW");
  l.SetCurrentLanguage("Klingon", defaults);
  EXPECT_EQ(g_settings.language, -1);
  EXPECT_EQ(l.CurrentLanguage(), "");
  g_settings.language = -1;
  l.Load(dir / "missing.lng", -1, "");
}

TEST(LocalizerText, SpecialsEscapesAndCodes) {
  EXPECT_EQ(ReplaceSpecialNames("%APPNAME% (%APPSHORTNAME%) %APPNAME%"), "Corvenloft Sync (Sync) Corvenloft Sync");
  EXPECT_EQ(UnescapeLine("a\\nb\\rc\\td\\\\e\\x"), "a\nb\rc\td\\\\e\\x");
  const struct {
    const char* text;
    const char* clean;
  } specials[] = {{"&Open", "Open"},
                  {"Save & close", "Save & close"},
                  {"Add %s *", "Add %@"},
                  {" Pause ", "Pause"},
                  {"A&&B", "AB"}};
  for (const auto& r : specials) EXPECT_EQ(RemoveSpecials(r.text), r.clean) << r.text;
  const struct {
    const char* system;
    const char* code;
  } folds[] = {{"pt", "ptBR"},     {"pt-PT", "ptPT"}, {"es-MX", "esES"}, {"zh-Hant-TW", "zhTW"},
               {"zhHans", "zhCN"}, {"en-GB", "enGB"}, {"de", "de"}};
  for (const auto& r : folds) EXPECT_EQ(FoldLanguageCode(r.system), r.code) << r.system;
  for (const char* code : {"en", "de", "ptBR", "zhTW"}) EXPECT_EQ(UnpackLanguageCode(PackLanguageCode(code)), code);
  EXPECT_EQ(PackLanguageCode("en"), 0x6E65);
  EXPECT_EQ(SplitLines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string>{"a", ""}));
}

TEST(LocalizerText, Markup) {
  auto runs = ParseMarkup("Read [b]this[/b] and [url=https://example.org/help]the help[/url][u]!");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].text, "Read ");
  EXPECT_TRUE(runs[1].bold);
  EXPECT_EQ(runs[1].text, "this");
  EXPECT_EQ(runs[2].text, " and ");
  EXPECT_EQ(runs[3].text, "the help");
  EXPECT_EQ(runs[3].link, "https://example.org/help");
  EXPECT_TRUE(runs[3].underline);
  EXPECT_EQ(runs[4].text, "[u]!");  // no closing tag: plain text
  EXPECT_FALSE(runs[4].underline);
  auto plain = ParseMarkup("a [x] b [b]c");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, "a [x] b [b]c");
  EXPECT_TRUE(ParseMarkup("").empty());
}
