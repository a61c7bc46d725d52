// What a second start of the program hands to the running one: its plain
// arguments (share links, paths) as one bencoded message, {"args": [...],
// "v": 1}, read back within fixed bounds; and what each argument is.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/templates.h"

constexpr size_t kInstanceMessageMax = 64 * 1024;
constexpr size_t kInstanceArgumentsMax = 32;
constexpr size_t kInstanceArgumentMax = 8 * 1024;

// The message for these arguments; false when they break the bounds (too
// many, an empty one, one too long or holding a NUL).
bool EncodeInstanceMessage(const std::vector<qstring>& args, qstring* out);
// The arguments of a message; false (nothing taken) for anything but a
// whole message of version 1 within the bounds, with nothing after it.
bool DecodeInstanceMessage(const char* bytes, size_t length, std::vector<qstring>* args);

enum class InstanceArgumentKind {
  kLink,   // "qvsync:" in any case, then anything
  kPath,   // an absolute path
  kOther,  // ignored (logged)
};
InstanceArgumentKind ClassifyInstanceArgument(const qstring& arg);
