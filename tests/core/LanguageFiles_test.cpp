// The language table: code packing, the built-in English texts, a language
// pack made here with minizip, translations refused when their format
// arguments differ, the translator's override file and its report.
#include "core/LanguageFiles.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/Localize.h"
#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/runtime/settings_support.h"

namespace {

// Builds the string from the returned pointer and length, not up to the first NUL, so a text with
// an embedded NUL keeps it; entry(2) holds 19 bytes where the file's "||" becomes a NUL.
std::string entry(int index) {
  size_t n = 0;
  const char* t = GetLanguageString(index, &n);
  return std::string(t, n);
}

struct Member {
  std::string name, text;
};
// Creates a new zip archive at path with each member deflated at level 6; a failed ASSERT returns
// only from this helper.
void write_pack(const std::string& path, const std::vector<Member>& members) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr);
  for (const Member& m : members) {
    zip_fileinfo info = {};
    ASSERT_EQ(zipOpenNewFileInZip(z, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(z, m.text.data(), static_cast<unsigned>(m.text.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

const char kEnglish[] =
    "Added file %s\r\n"
    "unable to write to file\r\n"
    "%dd %dh\n"
    "torrent contains too many pieces (%Ld)\n"
    "All files (*.*)||*.\\*\n"
    "This secret is invalid.\\nPlease generate a new secret or enter the secret for your shared "
    "folder.\n"
    "%APPNAME%\n"
    "en\n"
    "Removed file %s\n";
// One line fewer than the English file: the last text stays English.
const char kGerman[] =
    "Datei %s hinzugef\xC3\xBCgt*\r\n"
    "Schreiben in Datei nicht m\xC3\xB6glich\r\n"
    "%dT %dStd\n"
    "Torrent hat zu viele Teile (%s)\n"
    "Alle Dateien (*.*)||*.\\*\n"
    "Dieser Schl\xC3\xBCssel ist ung\xC3\xBCltig.\\nBitte...\n"
    "%APPNAME% (DE)\n"
    "de\n";
// A single line, so loading French translates only "Added file %s"; every other text falls back to
// English.
const char kFrench[] = "Fichier %s ajout\xC3\xA9\n";

class LanguageFilesTest : public ::testing::Test {
 protected:
  // Points storage at the temp directory (with its trailing slash) before the built-in table is
  // built and the English source is installed; the packed codes are kept for LoadLanguage calls.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    SetStoragePath((dir.path() + "/").c_str());
    InitBuiltinStrings();
    set_localize_source(TranslateEnglish);  // as the start-up wiring does
    de = LanguageCodeToInt("de");
    fr = LanguageCodeToInt("fr");
  }
  void TearDown() override {
    // Both files go before LoadLanguage(-1) resets the table, so the next test starts from
    // built-in English with no pack or override left behind.
    unlink((dir / "sync.lng").c_str());
    unlink(LanguageOverridePath().c_str());
    LoadLanguage(-1);
    set_localize_source(nullptr);
    SetStoragePath("");
  }
  // Member names of the form "Name!code.txt" are languages; "readme.txt" and "version" are not,
  // and "version" holds the pack version that GetLanguagePackVersion reports as 42.
  void write_standard_pack() {
    write_pack(dir / "sync.lng", {{"english.txt", kEnglish},
                                  {"Deutsch!de.txt", kGerman},
                                  {"Fran\xC3\xA7"
                                   "ais!fr.txt",
                                   kFrench},
                                  {"readme.txt", "not a language"},
                                  {"version", "42"}});
  }
  TempDir dir;
  int32_t de = 0, fr = 0;
};

// Bytes are packed lowest first: "de" is 'd' 0x64 in the low byte and 'e' 0x65 above it, giving
// 0x6564; "ptBR" gives 0x52427470; packing stops at '.' or after four bytes, and empty or null
// input gives -1.
TEST(LanguageCodeTest, PacksAndUnpacks) {
  EXPECT_EQ(LanguageCodeToInt("de"), 0x6564);
  EXPECT_EQ(LanguageCodeToInt("de.txt"), LanguageCodeToInt("de"));
  EXPECT_EQ(LanguageCodeToInt("ptBR"), 0x52427470);
  EXPECT_EQ(LanguageCodeToInt("ptBRx"), LanguageCodeToInt("ptBR"));  // at most four bytes
  EXPECT_EQ(LanguageCodeToInt(""), -1);
  EXPECT_EQ(LanguageCodeToInt(nullptr), -1);
  struct {
    int32_t code;
    const char* text;
  } cases[] = {{0, "en"}, {-1, ""}, {0x6564, "de"}, {0x52427470, "ptBR"}, {0x6E65, "en"}};
  // Unpacking maps both 0 and 0x6564-style "en" (0x6E65) to "en", and -1 to an empty string.
  for (const auto& c : cases) {
    char buf[8];
    LanguageIntToCode(buf, sizeof buf, c.code);
    EXPECT_STREQ(buf, c.text) << c.code;
  }
  // A three-byte buffer holds two characters and the terminator, so 0x52427470 unpacks to "pt".
  char small[3];
  LanguageIntToCode(small, sizeof small, 0x52427470);
  EXPECT_STREQ(small, "pt");
}

TEST_F(LanguageFilesTest, WithoutAPackEveryTextIsEnglish) {
  LogCapture log;
  LoadLanguage(-1);
  // No pack is the usual case: nothing is looked for in it, nothing is logged.
  EXPECT_EQ(log.Count("ZIP:"), 0);
  EXPECT_EQ(GetLanguagePackVersion(), 0);
  // Placeholders are already filled in the built-in table; the loop at the end checks that no
  // "%APP" survives in any entry.
  EXPECT_EQ(entry(0), "Corvenloft Sync");
  EXPECT_EQ(entry(1), "Sync");
  EXPECT_EQ(entry(kStrAddedFile), "Added file %s");
  EXPECT_EQ(entry(2), std::string("All files (*.*)\0*.*", 19));
  EXPECT_EQ(entry(kStrFileRecovered), "The file '%s' was damaged or missing. It has been recovered.");
  EXPECT_EQ(entry(4), "");  // reserved
  EXPECT_EQ(GetCurrentLanguageCode(), "en");
  ASSERT_EQ(GetLanguageList().size(), 1u);
  EXPECT_EQ(GetLanguageList()[0].name, "English");
  for (int i = 0; i < kLanguageStringCount; i++) EXPECT_EQ(entry(i).find("%APP"), std::string::npos) << i;
}

TEST_F(LanguageFilesTest, PackTranslatesThroughTheEnglishReference) {
  write_standard_pack();
  LoadLanguage(de);

  EXPECT_EQ(entry(kStrAddedFile), "Datei %s hinzugef\xC3\xBCgt");  // review mark dropped
  EXPECT_EQ(entry(150), "Schreiben in Datei nicht m\xC3\xB6glich");
  // Entries 150 and 151 share one English text, so a single German line translates both.
  EXPECT_EQ(entry(151), entry(150));  // same English text, same translation
  EXPECT_EQ(entry(kStrDurationDaysHours), "%dT %dStd");
  EXPECT_EQ(entry(2), std::string("Alle Dateien (*.*)\0*.*", 22));
  EXPECT_EQ(entry(51), "Dieser Schl\xC3\xBCssel ist ung\xC3\xBCltig.\nBitte...");
  EXPECT_EQ(entry(0), "Corvenloft Sync (DE)");
  EXPECT_EQ(entry(13), "Removed file %s");  // beyond the translation's end
  EXPECT_EQ(GetLanguagePackVersion(), 42);
  EXPECT_EQ(GetCurrentLanguageCode(), "de");

  // Through the English form, as the formatter and error texts ask.
  EXPECT_STREQ(LocalizeString("Added file %s"), "Datei %s hinzugef\xC3\xBCgt");
  // A text not in the table is returned unchanged.
  EXPECT_STREQ(LocalizeString("not a table text"), "not a table text");

  std::vector<LanguageInfo> list = GetLanguageList();
  // The three languages come back as Deutsch, English, then French; "readme.txt" is not listed.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Deutsch");
  EXPECT_EQ(list[0].code, de);
  EXPECT_EQ(list[0].member, "Deutsch!de.txt");
  EXPECT_EQ(list[1].name, "English");
  EXPECT_EQ(list[2].code, fr);
}

TEST_F(LanguageFilesTest, TranslationWithOtherFormatArgumentsIsRefused) {
  write_standard_pack();
  // Discards earlier log lines so the counts below see only this load.
  new_log_lines();
  LoadLanguage(de);
  // "%s" where the English text has "%Ld" would read the wrong argument.
  EXPECT_EQ(entry(138), "torrent contains too many pieces (%Ld)");
  std::string report = read_file(LanguageReportPath().c_str());
  EXPECT_NE(report.find("List of translations refused because their format arguments differ"), std::string::npos)
      << report;
  // The report gives the English text and the refused translation as a CRLF-separated pair.
  EXPECT_NE(report.find("torrent contains too many pieces (%Ld)\r\nTorrent hat zu viele Teile (%s)\r\n"),
            std::string::npos)
      << report;
  std::vector<std::string> lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "There were errors loading the language file."), 1);
  EXPECT_EQ(count_lines_with(lines, "Language file report: " + std::string(LanguageReportPath().c_str())), 1);
}

TEST_F(LanguageFilesTest, SwitchingLanguagesLeavesNoTextOfTheOldOne) {
  write_standard_pack();
  LoadLanguage(de);
  // Taken before the switch to French; the check further down requires the German text behind it
  // to still read correctly afterwards.
  const char* old_pointer = GetLanguageString(kStrAddedFile);
  LoadLanguage(fr);
  EXPECT_EQ(entry(kStrAddedFile), "Fichier %s ajout\xC3\xA9");
  EXPECT_EQ(entry(150), "unable to write to file");
  EXPECT_STREQ(old_pointer, "Datei %s hinzugef\xC3\xBCgt");  // handed-out texts stay valid

  // A pack without "english.txt" cannot be matched: the table stays.
  write_pack(dir / "sync.lng", {{"Deutsch!de.txt", kGerman}});
  LoadLanguage(de);
  EXPECT_EQ(entry(kStrAddedFile), "Fichier %s ajout\xC3\xA9");
  // An unknown language or English itself: back to the built-in texts.
  LoadLanguage(LanguageCodeToInt("xx"));
  EXPECT_EQ(entry(kStrAddedFile), "Added file %s");
}

// The override file starts with a UTF-8 BOM and then pairs lines, English first: "?" leaves a text
// untranslated, "%APPSHORTNAME%" is filled with "Sync", and "Umbenannt %d" is refused because its
// arguments differ from "%s to %s".
TEST_F(LanguageFilesTest, OverrideFileAndItsReport) {
  write_file(LanguageOverridePath().c_str(),
             "\xEF\xBB\xBF"
             "Added file %s\n?\n"
             "Removed file %s\r\nDatei %s entfernt\r\n"
             "No such text\nirgendwas\n"
             "Updated file %s\nDatei %s in %APPSHORTNAME% aktualisiert\n"
             "Renamed file %s to %s\nUmbenannt %d\n"
             "*\n"
             "Remote peer\n");  // the pairing restarted: an English line without translation
  LoadLanguage(-1);
  EXPECT_EQ(entry(kStrAddedFile), "Added file %s");
  EXPECT_EQ(entry(13), "Datei %s entfernt");
  EXPECT_EQ(entry(14), "Datei %s in Sync aktualisiert");
  EXPECT_EQ(entry(15), "Renamed file %s to %s");
  EXPECT_EQ(entry(22), "Remote peer");

  std::string report = read_file(LanguageReportPath().c_str());
  // The report lists unknown English texts first and then the table texts the file left
  // untranslated, with the built-in "All files" text shown in its file form with "||".
  const std::string unknown =
      "*******\r\nList of unknown strings in the language file:\r\n*******\r\nNo such text\r\n"
      "\r\n\r\n*******\r\nList of strings not found in the language file:\r\n*******\r\n"
      "Corvenloft Sync\r\nSync\r\nAll files (*.*)||*.*\r\nen\r\nAdded file %s\r\n";
  EXPECT_EQ(report.substr(0, unknown.size()), unknown);
  // A text with an accepted translation is not reported as missing.
  EXPECT_EQ(report.find("Removed file %s\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nThis secret is invalid.\\nPlease generate"), std::string::npos);
  EXPECT_NE(report.find("\r\nRemote peer\r\n"), std::string::npos);
  EXPECT_NE(report.find("Renamed file %s to %s\r\nUmbenannt %d\r\n"), std::string::npos);
  // A triple CRLF occurs first exactly at the break between the two lists.
  EXPECT_EQ(report.find("\r\n\r\n\r\n"), unknown.find("\r\n\r\n\r\n"));
}

TEST_F(LanguageFilesTest, ReportMarksTextsThatEndInABlank) {
  // A translation keeps its trailing blank; a reported text that ends in
  // one gets the "*" mark so that the blank is seen.
  write_file(LanguageOverridePath().c_str(), "Destination folder already exists\nDa \n");
  LoadLanguage(-1);
  // The trailing blank of "Da " survives loading.
  EXPECT_EQ(entry(48), "Da ");
  write_file(LanguageOverridePath().c_str(), "Unknown text \nx\n");
  LoadLanguage(-1);
  std::string report = read_file(LanguageReportPath().c_str());
  // The reported text ends in a blank, so it is written with a "*" after it.
  EXPECT_NE(report.find("\r\nUnknown text *\r\n"), std::string::npos) << report;
}

}  // namespace
