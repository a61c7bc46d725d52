// The translators' check: pairs read from the file (the last one too), the
// report's three lists, the dictionary replaced, and a report that cannot be
// written.
#include "shell/TranslationCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/Localizer.h"
#include "tests/common/file_io.h"
#include "tests/runtime/settings_support.h"

using TranslationCheckTest = SettingsTest;

// Checks the parsed pairs, the report the check writes, the dictionary it leaves in the Localizer,
// and two failing calls.
TEST_F(TranslationCheckTest, PairsReportAndDictionary) {
  const std::string pairs_text =
      "Pause syncing\nSynchronisierung anhalten\n\n\r\n"
      "Added %d files\n%s Dateien\n"
      "Old text\nAlter Text\n\n"
      "Two\\nlines\nZwei\\nZeilen";  // the last pair, no line break after it
  // Pairs are split at blank lines, and the "\r\n" line counts as one. An escaped "\\n" is read as
  // a real line break, so the last pair needs no trailing break and still makes four pairs.
  auto pairs = ReadTranslationPairs(pairs_text);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[3].first, "Two\nlines");
  EXPECT_EQ(pairs[3].second, "Zwei\nZeilen");

  write_file(dir / "qvsync.lang.txt", pairs_text);
  // Only the text after the first colon is an English string, so "4:Resume: all" gives "Resume:
  // all". The "no colon" line appears in none of the report's lists.
  write_file(dir / "mac_english.txt", "1:Pause syncing\n2:Added %d files\n3:Two\\nlines\n4:Resume: all\nno colon\n");
  ASSERT_TRUE(CheckForTranslationFile(dir / "qvsync.lang.txt", dir / "mac_english.txt", dir / "qvsync.lang.log"));
  // The "%d" in the English text against "%s" in the translation puts that pair in the third list.
  EXPECT_EQ(read_file(dir / "qvsync.lang.log"),
            "*******\r\nList of strings not found in the language file:\r\n*******\r\n"
            "Resume: all\n"
            "\r\n*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
            "Old text\n"
            "\r\n*******\r\nList of translations whose format arguments differ from the English "
            "text:\r\n*******\r\n"
            "Added %d files\n%s Dateien\n");
  Localizer& l = Localizer::Instance();
  EXPECT_STREQ(l.Translate("Pause syncing"), "Synchronisierung anhalten");
  EXPECT_STREQ(l.Translate("Two\nlines"), "Zwei\nZeilen");
  // The pair whose format arguments differ is left out of the dictionary, so Translate returns the
  // English text.
  EXPECT_STREQ(l.Translate("Added %d files"), "Added %d files");  // unsafe: not used

  EXPECT_FALSE(CheckForTranslationFile(dir / "missing.txt", dir / "mac_english.txt", dir / "qvsync.lang.log"));
  // Drains the lines logged so far, so the count below sees only the failed write.
  new_log_lines();
  EXPECT_FALSE(CheckForTranslationFile(dir / "qvsync.lang.txt", dir / "mac_english.txt", "relative/qvsync.lang.log"));
  EXPECT_EQ(count_lines_with(new_log_lines(), "Failed to write translation log file: relative/qvsync.lang.log"), 1);
  l.Load(dir / "missing.lng", -1, "");
}
