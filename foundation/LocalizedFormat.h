// Translated texts that are used as formats: a translation is taken only when
// it asks for the same arguments, in the same order, as the English text, so
// a bad language file can never make the formatter read the wrong argument.
#pragma once

#include "foundation/templates.h"

// The argument-taking conversions of a format, one token each (for example
// "%5.*Ld" gives "*Ld"); "%%" and letters that take no argument give none.
qstring format_conversions(const char* format);

// `translated` when its conversions equal those of `english`, else `english`.
const char* accept_translation(const char* english, const char* translated);
