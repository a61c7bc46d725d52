// The shell's language at start-up (see ShellLanguage.h).
#include "shell/ShellLanguage.h"

#include <cstring>
#include <string>

#include "platform/SystemLanguage.h"
#include "runtime/settings.h"
#include "shell/Localizer.h"
#include "shell/TranslationCheck.h"

void LoadShellLanguage() {
  Localizer::Instance().Load(ShellLanguageArchivePath(), g_settings.language, GetSystemLanguage());
  // The translators' file, "mac_english.txt" beside the archive, and the
  // report in the storage folder (the program's folder is not writable for
  // a user service).
  std::string archive = ShellLanguageArchivePath();
  std::string ids = archive.substr(0, archive.size() - strlen("qvsync.lng")) + "mac_english.txt";
  CheckForTranslationFile(GetStorageFilePath("qvsync.lang.txt").c_str(), ids,
                          GetStorageFilePath("qvsync.lang.log").c_str());
}
