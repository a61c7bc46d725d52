// Translation of the system's English texts into the user's language. Until
// a language is loaded every text is its own translation. Two sources share
// the hook: the desktop shell's dictionary ("qvsync.lng"), asked first, and
// the core's language table ("sync.lng"), which installs itself once it has
// its texts.
#pragma once

// The UTF-8 translation of an English C string in the current language, or
// the text itself when it has none. The result lives as long as the process.
const char* LocalizeString(const char* english);

// Where translations come from: a function with LocalizeString's contract
// (null: none, every text stands for itself). Safe to call while other
// threads translate.
using LocalizeSource = const char* (*)(const char* english);
void set_localize_source(LocalizeSource source);
// The source asked before it (the shell's dictionary): null from it means
// "not mine", and the source above is asked.
void set_localize_overlay(LocalizeSource overlay);
