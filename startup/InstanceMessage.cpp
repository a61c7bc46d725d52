// The second start's message to the running one (see InstanceMessage.h).
#include "startup/InstanceMessage.h"

#include <cstdlib>
#include <cstring>

#include "foundation/bencoding.h"
#include "foundation/strutil.h"

namespace {

bool argument_fits(const char* bytes, size_t length) {
  return length > 0 && length <= kInstanceArgumentMax && memchr(bytes, '\0', length) == nullptr;
}

}  // namespace

bool EncodeInstanceMessage(const std::vector<qstring>& args, qstring* out) {
  if (args.size() > kInstanceArgumentsMax) return false;
  BencEntity message;
  message.init_dict();
  BencEntity* list = message.set_list("args");
  for (const qstring& a : args) {
    if (!argument_fits(a.c_str(), a.size())) return false;
    list->list_append_string(a.c_str(), static_cast<int64_t>(a.size()));
  }
  message.set_int("v", 1);
  size_t n = 0;
  char* bytes = message.serialize(&n);
  if (!bytes) return false;
  *out = qstring(bytes, n);
  free(bytes);
  return n <= kInstanceMessageMax;
}

bool DecodeInstanceMessage(const char* bytes, size_t length, std::vector<qstring>* args) {
  args->clear();
  if (!bytes || length == 0 || length > kInstanceMessageMax) return false;
  BencEntity message;
  if (message.parse(bytes, bytes + length) != bytes + length || !message.is_dict()) return false;
  const BencEntity* version = message.find("v");
  const BencEntity* list = message.find("args");
  if (!version || !version->is_int() || version->as_int64() != 1 || !list || !list->is_list()) return false;
  int64_t count = list->list_size();
  if (count < 0 || static_cast<size_t>(count) > kInstanceArgumentsMax) return false;
  std::vector<qstring> taken;
  for (int64_t i = 0; i < count; i++) {
    const BencEntity* item = list->list_at(i);
    size_t n = 0;
    const char* text = item && item->is_string() ? item->get_bytes(&n) : nullptr;
    if (!text || !argument_fits(text, n)) return false;
    taken.emplace_back(text, n);
  }
  *args = std::move(taken);
  return true;
}

InstanceArgumentKind ClassifyInstanceArgument(const qstring& arg) {
  if (arg.size() > 7 && string_starts_with_ci(arg.c_str(), "qvsync:")) return InstanceArgumentKind::kLink;
  if (!arg.empty() && arg[0] == '/') return InstanceArgumentKind::kPath;
  return InstanceArgumentKind::kOther;
}
