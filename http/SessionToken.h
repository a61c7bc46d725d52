// The tokens a web session hands its pages: 48 bytes in URL-safe Base64
// (64 characters): SHA-1 over the session's secret key, a salt and the
// time it was made, then the salt and the time (64-bit little-endian
// seconds). Only the holder of the key can make one that checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

constexpr size_t kSessionTokenBytes = 48;
constexpr size_t kSessionSecretBytes = 20;
// A token under another salt than the session's own is taken while it is
// younger than this many seconds.
constexpr int64_t kForeignSaltTokenLife = 1801;

qstring make_session_token(const uint8_t key[kSessionSecretBytes], const uint8_t salt[kSessionSecretBytes],
                           int64_t time);

// Whether the text is a token made with `key`: it decodes (either Base64
// alphabet) to exactly 48 bytes and its digest matches, compared in constant
// time; then it carries the session's own salt (null: none drawn yet), or
// it is younger than kForeignSaltTokenLife at `now`.
bool check_session_token(const char* text, size_t length, const uint8_t key[kSessionSecretBytes], const uint8_t* salt,
                         int64_t now);
