// The shell's language at start-up: the dictionary of "qvsync.lng" beside
// the executable for the "language" setting, then the translators' check
// when the storage folder holds their file.
#pragma once

// Run once the settings are loaded.
void LoadShellLanguage();
