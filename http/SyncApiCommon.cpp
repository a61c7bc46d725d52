// Reply shapes, parameter errors, typed readers and folder look-up of the
// developer API (see SyncApiCommon.h).
#include "http/SyncApiCommon.h"

#include <strings.h>

#include <cstring>

#include "core/SyncManager.h"
#include "foundation/ErrorCodes.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/CoreLock.h"
#include "sync/SyncFolder.h"

namespace {

// Names CheckParams accepts in every call, on top of the handler's own list.
constexpr const char* kReserved[] = {"##METHOD", "##PATH", "token"};

// The parameter's text value up to its first NUL; null for any other type.
const char* text_of(const BencEntity& value) { return value.is_string() ? value.get_bytes() : nullptr; }

// An integer value is cast straight to T; only a text goes through parse.
template <typename T, typename Parse>
int get_integer(const char* name, const BencEntity& params, T* out, Parse parse) {
  const BencEntity* value = params.find(name);
  if (!value) return kApiParamAbsent;
  if (value->is_int()) {
    *out = static_cast<T>(value->as_int64());
    return kApiParamRead;
  }
  const char* text = text_of(*value);
  if (!text) return kApiParamWrongType;
  T parsed;
  // Parsed into a local first, so a failed parse leaves *out as it was.
  if (parse(text, &parsed) != kParseOk) return kApiParamBadText;
  *out = parsed;
  return kApiParamRead;
}

}  // namespace

qstring SyncApiCommon::MakeJsonReply(const BencEntity& reply, qstring& content_type) {
  content_type = "application/json; charset=utf-8";
  return reply.to_json_string();
}

void SyncApiCommon::SetText(BencEntity& dict, const char* key, const void* bytes, size_t length) {
  // Erasing first is what makes this a replacement rather than a kept old value.
  dict.erase(key);
  dict.set_string(key, bytes, static_cast<int64_t>(length));
}

void SyncApiCommon::MakeError(int code, const char* message, BencEntity& reply) {
  // The same erase-first reason: a reply that already held these keys gets the new values.
  for (const char* key : {"status", "error", "message"}) reply.erase(key);
  reply.set_int("status", 2);
  reply.set_int("error", code);
  reply.set_string("message", message);
}

void SyncApiCommon::MakeCoreError(int code, BencEntity& reply) {
  qstring text;
  // The core error table's text for the code becomes the message.
  get_error_message(text, code);
  MakeError(code, text.c_str(), reply);
}

int SyncApiCommon::InvalidParam(const char* name, BencEntity& reply) {
  MakeError(1, string_fmt("invalid parameter '%s' submitted", name).c_str(), reply);
  return 400;
}

int SyncApiCommon::MissingParam(const char* name, BencEntity& reply) {
  MakeError(7, string_fmt("command requires '%s' parameter", name).c_str(), reply);
  return 400;
}

int SyncApiCommon::InvalidValue(const char* name, BencEntity& reply) {
  MakeError(8, string_fmt("invalid value submitted for '%s' parameter", name).c_str(), reply);
  return 400;
}

int SyncApiCommon::MissingOneOf(const char* const* names, size_t count, BencEntity& reply) {
  // Names {"a", "b"} give the literal's text, including its two trailing spaces, followed by 'a',
  // 'b'.
  qstring text = "command requires at least one of the following parameters:  ";
  for (size_t i = 0; i < count; i++) {
    if (i) text += ", ";
    text += string_fmt("'%s'", names[i]);
  }
  MakeError(7, text.c_str(), reply);
  return 400;
}

int SyncApiCommon::NotFound(const char* key, const char* thing, const char* value, BencEntity& reply) {
  MakeError(9, string_fmt("Can't find %s with %s '%s'", thing, key, value).c_str(), reply);
  return 404;
}

int SyncApiCommon::AlreadyExists(const char* thing, const char* value, BencEntity& reply) {
  MakeError(10, string_fmt("'%s' with '%s' already exists", thing, value).c_str(), reply);
  return 400;
}

int SyncApiCommon::CheckParams(const char* const* allowed, size_t count, const BencEntity& params, BencEntity& reply) {
  const BencDict* items = params.dict_items();
  // Params that are no dictionary pass with 0.
  if (!items) return 0;
  for (const auto& item : *items) {
    const char* name = item.first.bytes();
    size_t length = item.first.length();
    bool known = false;
    // A key is a byte run with its own length, so names are compared by length and bytes: "tok"
    // does not match "token".
    for (const char* r : kReserved) known = known || (strlen(r) == length && memcmp(r, name, length) == 0);
    for (size_t i = 0; i < count && !known; i++)
      known = strlen(allowed[i]) == length && memcmp(allowed[i], name, length) == 0;
    // Stops at the first unknown name in dictionary order; later ones are not reported.
    if (!known) return InvalidParam(qstring(name, length).c_str(), reply);
  }
  return 0;
}

bool EntityBridge::ToBool(const BencEntity& value, bool* out) {
  if (value.is_int()) {
    *out = value.as_int64() != 0;
    return true;
  }
  if (value.type() == BENC_BOOL) {
    *out = value.as_bool();
    return true;
  }
  const char* text = text_of(value);
  if (!text) return false;
  // Words ignore case, digits are exact: "TRUE" is true, "01" or " 1" is a bad text.
  if (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) {
    *out = true;
    return true;
  }
  if (strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) {
    *out = false;
    return true;
  }
  return false;
}

int SyncApiCommon::GetBool(const char* name, const BencEntity& params, bool* out) {
  const BencEntity* value = params.find(name);
  if (!value) return kApiParamAbsent;
  // The type is checked first, so a list (a repeated name) gives kApiParamWrongType rather than
  // kApiParamBadText.
  if (!value->is_int() && value->type() != BENC_BOOL && !value->is_string()) return kApiParamWrongType;
  return EntityBridge::ToBool(*value, out) ? kApiParamRead : kApiParamBadText;
}

int SyncApiCommon::GetString(const char* name, const BencEntity& params, qstring* out) {
  const BencEntity* value = params.find(name);
  if (!value) return kApiParamAbsent;
  const char* text = text_of(*value);
  if (!text) return kApiParamWrongType;
  *out = text;
  return kApiParamRead;
}

int SyncApiCommon::GetInt64(const char* name, const BencEntity& params, int64_t* out) {
  return get_integer(name, params, out, parse_int64);
}

int SyncApiCommon::GetUInt64(const char* name, const BencEntity& params, uint64_t* out) {
  return get_integer(name, params, out, parse_uint64);
}

SyncFolder* SyncApiCommon::FindFolder(const BencEntity& params, const char* key, int64_t* position,
                                      uint64_t* folder_id) {
  ASSERT_CORE_LOCKED();
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager) return nullptr;
  SyncFolder* folder = nullptr;
  // An empty key name: the look-up uses *folder_id alone.
  if (!key || !*key) {
    if (*folder_id == 0) return nullptr;
    return manager->FindFolderById(*folder_id, position);
  }
  qstring text;
  // An absent, non-text or empty parameter gives null and leaves *folder_id untouched.
  if (GetString(key, params, &text) != kApiParamRead || text.empty()) return nullptr;
  uint64_t id = 0;
  // All digits counts as decimal, so "0012" is tried as id 12.
  bool decimal = text.find_first_not_of("0123456789") == qstring::npos;
  if (decimal && parse_uint64(text.c_str(), &id) == kParseOk) folder = manager->FindFolderById(id, position);
  // Tried when the text is not decimal, does not parse, or names no folder by id, and only with an
  // even length: "1234" naming no id is then tried as the two bytes 12 34.
  if (!folder && text.size() % 2 == 0) {
    Vector<uint8_t> share_id;
    uint8_t* bytes = share_id.append_uninit(static_cast<int64_t>(text.size() / 2));
    if (hex_to_bytes(bytes, text.c_str(), text.size(), true)) folder = manager->FindFolderByShareId(share_id);
    // The share-id look-up gives no position, so a second look-up by the found id fills it.
    if (folder && position) manager->FindFolderById(folder->GetId(), position);
  }
  // The id is written back only when a folder was found.
  if (folder) *folder_id = folder->GetId();
  return folder;
}
