// The second start's message to the running one (see InstanceMessage.h).
#include "startup/InstanceMessage.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/bencoding.h"
#include "foundation/strutil.h"

namespace {

// An argument is one to kInstanceArgumentMax bytes with no NUL, so it comes back unchanged through
// c_str() and the string's own length.
bool argument_fits(const char* bytes, size_t length) {
  return length > 0 && length <= kInstanceArgumentMax && memchr(bytes, '\0', length) == nullptr;
}

// Appends the texts as a list under the key; false when one breaks the
// bounds.
bool put_list(BencEntity& message, const char* key, const std::vector<qstring>& texts, bool paths) {
  BencEntity* list = message.set_list(key);
  for (const qstring& t : texts) {
    // argument_fits has already refused an empty text, so reading t[0] is in range. On false the
    // list stays half filled, but EncodeInstanceRequest then returns false without touching its
    // output.
    if (!argument_fits(t.c_str(), t.size()) || (paths && t[0] != '/')) return false;
    list->list_append_string(t.c_str(), static_cast<int64_t>(t.size()));
  }
  return true;
}

// The list under the key (absent: none); false for anything but a list of
// at most `max` texts within the bounds (absolute paths when `paths`).
bool take_list(const BencEntity& message, const char* key, size_t max, bool paths, std::vector<qstring>* out) {
  const BencEntity* list = message.find(key);
  // An absent key counts as an empty list, so a message without "share" or "add" decodes like one
  // of plain arguments only.
  if (!list) return true;
  if (!list->is_list()) return false;
  int64_t count = list->list_size();
  // The count is bounded before any item is read, so a list claiming more than max entries is
  // refused without copying anything.
  if (count < 0 || static_cast<size_t>(count) > max) return false;
  for (int64_t i = 0; i < count; i++) {
    const BencEntity* item = list->list_at(i);
    size_t n = 0;
    // An item that is missing or not a string gives a null text, which fails the whole list.
    const char* text = item && item->is_string() ? item->get_bytes(&n) : nullptr;
    if (!text || !argument_fits(text, n) || (paths && text[0] != '/')) return false;
    out->emplace_back(text, n);
  }
  return true;
}

}  // namespace

bool EncodeInstanceRequest(const InstanceRequest& request, qstring* out) {
  // The counts are checked first, so nothing is built for a request with too many texts.
  if (request.args.size() > kInstanceArgumentsMax || request.share.size() > kInstanceActionPathsMax ||
      request.add.size() > kInstanceActionPathsMax)
    return false;
  BencEntity message;
  message.init_dict();
  if (!put_list(message, "args", request.args, false)) return false;
  // Empty action lists are left out, while "args" is always written, even when empty, because
  // DecodeInstanceRequest refuses a message without it.
  if (!request.share.empty() && !put_list(message, "share", request.share, true)) return false;
  if (!request.add.empty() && !put_list(message, "add", request.add, true)) return false;
  message.set_int("v", 1);
  size_t n = 0;
  char* bytes = message.serialize(&n);
  if (!bytes) return false;
  *out = qstring(bytes, n);
  free(bytes);
  // The size limit can only be checked after serializing, and out holds the bytes even when this
  // returns false. Example: 32 arguments of 8 KiB each pass every per-text check but exceed the 64
  // KiB limit.
  return n <= kInstanceMessageMax;
}

bool DecodeInstanceRequest(const char* bytes, size_t length, InstanceRequest* request) {
  *request = InstanceRequest();
  if (!bytes || length == 0 || length > kInstanceMessageMax) return false;
  BencEntity message;
  // The parse must end exactly at bytes + length, so any bytes after the message fail it.
  if (message.parse(bytes, bytes + length) != bytes + length || !message.is_dict()) return false;
  const BencEntity* version = message.find("v");
  if (!version || !version->is_int() || version->as_int64() != 1 || !message.find("args")) return false;
  InstanceRequest taken;
  if (!take_list(message, "args", kInstanceArgumentsMax, false, &taken.args) ||
      !take_list(message, "share", kInstanceActionPathsMax, true, &taken.share) ||
      !take_list(message, "add", kInstanceActionPathsMax, true, &taken.add))
    return false;
  *request = std::move(taken);
  return true;
}

bool EncodeInstanceMessage(const std::vector<qstring>& args, qstring* out) {
  InstanceRequest request;
  request.args = args;
  return EncodeInstanceRequest(request, out);
}

bool DecodeInstanceMessage(const char* bytes, size_t length, std::vector<qstring>* args) {
  InstanceRequest request;
  const bool taken = DecodeInstanceRequest(bytes, length, &request);
  *args = std::move(request.args);
  return taken;
}

InstanceArgumentKind ClassifyInstanceArgument(const qstring& arg) {
  // The size test makes "qvsync:" alone (7 bytes) kOther, while "qvsync:x" (8 bytes) is a link.
  if (arg.size() > 7 && string_starts_with_ci(arg.c_str(), "qvsync:")) return InstanceArgumentKind::kLink;
  if (!arg.empty() && arg[0] == '/') return InstanceArgumentKind::kPath;
  return InstanceArgumentKind::kOther;
}
