// Translation of the system's English texts into the user's language. Until
// a language is loaded every text is its own translation; the core's
// language table installs itself as the source once it has its texts.
#pragma once

// The UTF-8 translation of an English C string in the current language, or
// the text itself when it has none. The result lives as long as the process.
const char* LocalizeString(const char* english);

// Where translations come from: a function with LocalizeString's contract
// (null: none, every text stands for itself). Safe to call while other
// threads translate.
using LocalizeSource = const char* (*)(const char* english);
void set_localize_source(LocalizeSource source);
