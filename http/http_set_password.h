// The web-interface credential made from a clear password: only a salted
// hash is ever kept. The settings store what this returns; a log-in is
// checked against the same digest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/settings.h"

// Draws a new salt (the Base64 text of 32 random bytes from the system's
// random source) and fills *out with it and SHA-1 of the salt text followed
// by the password. Stores nothing. False, with *out unchanged, when no random
// bytes can be had.
bool http_set_password(const char* password, WebCredential* out);

// SHA-1 of the salt text followed by the password's `length` bytes: the
// digest a credential keeps and a log-in is checked against.
void http_credential_digest(const char* salt, const char* password, size_t length, uint8_t* out);
