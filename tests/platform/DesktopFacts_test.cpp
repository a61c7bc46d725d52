// The desktop facts the API reports: the language folded from locale texts,
// the order of the locale variables, and the autostart entry's presence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/AutoStart.h"
#include "platform/SystemLanguage.h"
#include "tests/common/temp_dir.h"

namespace {

// Sets or unsets environment variables for one test and restores them.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace

TEST(SystemLanguage, LocaleTextsTable) {
  const struct {
    const char* text;
    const char* code;
  } rows[] = {
      {"pt", "ptBR"},          {"pt_PT.UTF-8", "ptPT"}, {"pt_BR.UTF-8", "ptBR"},
      {"es", "esES"},          {"es_MX", "esMX"},       {"zh-Hant", "zhTW"},
      {"zh_Hans", "zhCN"},     {"zh_TW.UTF-8", "zhTW"}, {"en-GB", "enGB"},
      {"de_DE.UTF-8@euro", "deDE"}, {"fr", "fr"},       {"sr_RS@latin", "srRS"},
      {"C", ""},               {"POSIX", ""},           {"C.UTF-8", ""},
      {"", ""},                {nullptr, ""},           {"nl:de", "nl"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(SystemLanguageFromLocale(r.text), r.code) << (r.text ? r.text : "(null)");
}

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
    EnvGuard env;
    env.Set("LANGUAGE", r.language);
    env.Set("LC_ALL", r.lc_all);
    env.Set("LC_MESSAGES", r.lc_messages);
    env.Set("LANG", r.lang);
    EXPECT_EQ(GetSystemLanguage(), r.code) << r.code;
  }
}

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
  ASSERT_EQ(rmdir(path.c_str()), 0);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[Desktop Entry]\n", f);
  fclose(f);
  EXPECT_TRUE(IsAutoStartEnabled());

  // Without XDG_CONFIG_HOME the entry lies below $HOME/.config.
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", dir.path().c_str());
  EXPECT_EQ(AutoStartFilePath(), dir.path() + "/.config/autostart/qvsync.desktop");
  EXPECT_FALSE(IsAutoStartEnabled());
}
