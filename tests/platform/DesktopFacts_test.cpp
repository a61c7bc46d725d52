// The desktop facts the API reports: the language folded from locale texts,
// the order of the locale variables, the autostart entry, the OS version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AutoStart.h"
#include "platform/OSInfo.h"
#include "platform/SystemLanguage.h"
#include "tests/common/env_guard.h"
#include "tests/common/temp_dir.h"

// Each locale text folds to language plus upper-case region, with "_" or "-" between them. Text
// after "." or "@" is dropped, so "de_DE.UTF-8@euro" gives "deDE". Bare "pt" and "es" get a region
// (ptBR, esES), while "fr" stays "fr". The scripts Hant and Hans choose zhTW and zhCN. "C",
// "POSIX", "C.UTF-8", empty and null give "", meaning no language. In a list such as "nl:de" only
// the first entry counts.
TEST(SystemLanguage, LocaleTextsTable) {
  const struct {
    const char* text;
    const char* code;
  } rows[] = {
      {"pt", "ptBR"},
      {"pt_PT.UTF-8", "ptPT"},
      {"pt_BR.UTF-8", "ptBR"},
      {"es", "esES"},
      {"es_MX", "esMX"},
      {"zh-Hant", "zhTW"},
      {"zh_Hans", "zhCN"},
      {"zh_TW.UTF-8", "zhTW"},
      {"en-GB", "enGB"},
      {"de_DE.UTF-8@euro", "deDE"},
      {"fr", "fr"},
      {"sr_RS@latin", "srRS"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"", ""},
      {nullptr, ""},
      {"nl:de", "nl"},
  };
  // A null text is printed as "(null)" because streaming a null char pointer is undefined.
  for (const auto& r : rows) EXPECT_EQ(SystemLanguageFromLocale(r.text), r.code) << (r.text ? r.text : "(null)");
}

// The variables are tried in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. An unset, empty, "C"
// or "POSIX" value falls through to the next. When none names a language the answer is "en".
TEST(SystemLanguage, FirstVariableThatNamesALanguageWins) {
  const struct {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* code;
  } rows[] = {
      {"pt_BR:en", "de_DE.UTF-8", "fr_FR", "it_IT", "ptBR"},
      {nullptr, "de_DE.UTF-8", "fr_FR", "it_IT", "deDE"},
      {"", "C", "fr_FR.UTF-8", "it_IT", "frFR"},
      {nullptr, nullptr, nullptr, "en_GB.UTF-8", "enGB"},
      {nullptr, "POSIX", nullptr, "C.UTF-8", "en"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
  };
  for (const auto& r : rows) {
    // A new EnvGuard per row; passing nullptr to Set leaves that variable unset, as the null
    // columns need.
    EnvGuard env;
    env.Set("LANGUAGE", r.language);
    env.Set("LC_ALL", r.lc_all);
    env.Set("LC_MESSAGES", r.lc_messages);
    env.Set("LANG", r.lang);
    EXPECT_EQ(GetSystemLanguage(), r.code) << r.code;
  }
}

// The entry lives at $XDG_CONFIG_HOME/autostart/qvsync.desktop. Autostart reads as enabled only
// while a file, not a folder, is at that path.
TEST(AutoStart, EnabledWhileTheDesktopEntryExists) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().c_str());
  const std::string path = dir.path() + "/autostart/qvsync.desktop";
  EXPECT_EQ(AutoStartFilePath(), path);
  EXPECT_FALSE(IsAutoStartEnabled());
  // A directory of that name is no entry.
  ASSERT_EQ(mkdir((dir.path() + "/autostart").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(IsAutoStartEnabled());
  // The folder must be removed before fopen can create a file at the same path.
  ASSERT_EQ(rmdir(path.c_str()), 0);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[Desktop Entry]\n", f);
  fclose(f);
  EXPECT_TRUE(IsAutoStartEnabled());

  // Without XDG_CONFIG_HOME the entry lies below $HOME/.config.
  env.Set("XDG_CONFIG_HOME", nullptr);
  // With XDG_CONFIG_HOME unset, HOME points at the temporary folder, so the expected path moves
  // under .config, where no entry exists yet.
  env.Set("HOME", dir.path().c_str());
  EXPECT_EQ(AutoStartFilePath(), dir.path() + "/.config/autostart/qvsync.desktop");
  EXPECT_FALSE(IsAutoStartEnabled());
}

TEST(AutoStart, SetWritesAnEntryStartingThisProgramAndRemovesIt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().c_str());
  // Removing an entry that is not there is no failure and changes nothing.
  EXPECT_TRUE(SetAutoStartEnabled(false));
  EXPECT_FALSE(IsAutoStartEnabled());

  ASSERT_TRUE(SetAutoStartEnabled(true));
  EXPECT_TRUE(IsAutoStartEnabled());
  // Reads at most 8191 bytes of the entry; an entry that cannot be opened reads as empty text.
  auto read_entry = [] {
    std::string text;
    if (FILE* f = fopen(AutoStartFilePath().c_str(), "r")) {
      char buffer[8192] = {};
      text.assign(buffer, fread(buffer, 1, sizeof buffer - 1, f));
      fclose(f);
    }
    return text;
  };
  char exe[4096] = {};
  // The Exec line must start with the running test binary. sizeof - 1 keeps the zero the buffer
  // was filled with as terminator.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string entry = read_entry();
  // rfind with position 0 returns 0 only when the entry begins with the group header.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  // Started with the session, the program keeps its main window closed.
  EXPECT_NE(entry.find("\nExec=" + DesktopEntryQuote(exe) + " --minimized\n"), std::string::npos) << entry;

  // The device that writes the entry is the one it starts: its own
  // configuration file and storage folder, each one argument.
  SetAutoStartArguments({"--config", "/home/u/my sync/a.conf", "--storage", "/home/u/100%/store"});
  // Each extra argument is double-quoted on its own, and "%" is doubled to "%%" so it is not read
  // as a field code. --minimized stays last.
  ASSERT_TRUE(SetAutoStartEnabled(true));
  EXPECT_NE(read_entry().find("\nExec=" + DesktopEntryQuote(exe) +
                              " \"--config\" \"/home/u/my sync/a.conf\" \"--storage\" \"/home/u/100%%/store\" "
                              "--minimized\n"),
            std::string::npos)
      << read_entry();
  // A line break would end the command early: no entry is written.
  SetAutoStartArguments({"--config", "/tmp/a\nb.conf"});
  EXPECT_FALSE(SetAutoStartEnabled(true));
  // Clears the extra arguments so later tests expect an Exec line with the program path only.
  SetAutoStartArguments({});

  ASSERT_TRUE(SetAutoStartEnabled(false));
  EXPECT_FALSE(IsAutoStartEnabled());
}

// Quoting wraps the path in double quotes and backslash-escapes '"', '$', '`' and '\'. It also
// doubles '%', so "/opt/100%u/qvsync" keeps a literal %u instead of a field code.
TEST(AutoStart, ExecArgumentStaysOneArgumentWithoutFieldCodes) {
  const struct {
    const char* path;
    const char* quoted;
  } rows[] = {
      {"/usr/bin/qvsync", "\"/usr/bin/qvsync\""},
      {"/opt/my sync/qvsync", "\"/opt/my sync/qvsync\""},
      {"/opt/a\"b$c`d\\e/qvsync", "\"/opt/a\\\"b\\$c\\`d\\\\e/qvsync\""},
      {"/opt/100%u/qvsync", "\"/opt/100%%u/qvsync\""},
  };
  for (const auto& r : rows) EXPECT_EQ(DesktopEntryQuote(r.path), r.quoted) << r.path;
}

// The leading dotted numbers become major.minor.patch, with missing parts set to 0 and anything
// after them dropped: "5.10" gives "5.10.0" and "4.19.289+" gives "4.19.289". A release not
// starting with a digit, empty or null gives "0.0.0". A part too large for int is clamped to
// 2147483647.
TEST(OSVersion, LeadingNumbersOfTheRelease) {
  const struct {
    const char* release;
    const char* version;
  } rows[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.10", "5.10.0"}, {"4.19.289+", "4.19.289"}, {"6", "6.0.0"},
      {"rc-6.1", "0.0.0"},         {"", "0.0.0"},      {nullptr, "0.0.0"},        {"99999999999.1.2", "2147483647.1.2"},
  };
  for (const auto& r : rows) EXPECT_EQ(OsVersionFromRelease(r.release), r.version);
  // GetOSVersion must equal the same folding applied to the release string OSInfo reports.
  EXPECT_EQ(GetOSVersion(), OsVersionFromRelease(OSInfo::get().release.c_str()));
}
