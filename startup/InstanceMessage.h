// What a second start of the program hands to the running one: its plain
// arguments (share links, paths) and the paths of the two desktop actions
// ("--share-paths", "--add-to-sync") as one bencoded message,
// {"add": [...], "args": [...], "share": [...], "v": 1} ("add" and "share"
// only when they hold paths, so a message of plain arguments is the same as
// ever), read back within fixed bounds; and what each argument is.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/templates.h"

constexpr size_t kInstanceMessageMax = 64 * 1024;
constexpr size_t kInstanceArgumentsMax = 32;
constexpr size_t kInstanceArgumentMax = 8 * 1024;
// Paths of one desktop action (each a bounded absolute path).
constexpr size_t kInstanceActionPathsMax = 256;

struct InstanceRequest {
  std::vector<qstring> args;   // plain arguments: links and paths
  std::vector<qstring> share;  // "--share-paths": to share
  std::vector<qstring> add;    // "--add-to-sync": to select for download
  bool empty() const { return args.empty() && share.empty() && add.empty(); }
  bool operator==(const InstanceRequest&) const = default;
};

// The message for the request; false when it breaks the bounds (too many
// texts in a list, an empty one, one too long or holding a NUL, an action's
// path that is not absolute).
bool EncodeInstanceRequest(const InstanceRequest& request, qstring* out);
// The request of a message; false (nothing taken) for anything but a whole
// message of version 1 within the bounds, with nothing after it.
bool DecodeInstanceRequest(const char* bytes, size_t length, InstanceRequest* request);

// The same for plain arguments alone (decoding a message with action paths
// gives its plain arguments).
bool EncodeInstanceMessage(const std::vector<qstring>& args, qstring* out);
bool DecodeInstanceMessage(const char* bytes, size_t length, std::vector<qstring>* args);

enum class InstanceArgumentKind {
  kLink,   // "qvsync:" in any case, then anything
  kPath,   // an absolute path
  kOther,  // ignored (logged)
};
InstanceArgumentKind ClassifyInstanceArgument(const qstring& arg);
