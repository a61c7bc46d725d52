// Translation of the system's English texts into the user's language. Until
// language files are loaded every text is its own translation.
#pragma once

// The UTF-8 translation of an English C string in the current language, or
// the text itself when it has none. The result lives as long as the process.
const char* LocalizeString(const char* english);
