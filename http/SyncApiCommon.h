// What every developer-API handler shares: the reply shapes, the parameter
// errors, the typed parameter readers and the folder named by a parameter.
// The parameters are one dictionary (query, body and path parameters, and
// "##PATH" / "##METHOD" set by the router).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

class BencEntity;
class SyncFolder;

// Answers of the typed readers.
enum ApiParamRead : int {
  kApiParamRead = 0,       // found and converted
  kApiParamAbsent = 1,     // no such parameter
  kApiParamWrongType = 2,  // not of the type (a repeated name is a list)
  kApiParamBadText = 3,    // a text that does not convert
};

class SyncApiCommon {
 public:
  // The reply's JSON text; the content type becomes
  // "application/json; charset=utf-8".
  static qstring MakeJsonReply(const BencEntity& reply, qstring& content_type);
  // {"status": 2, "error": code, "message": text} merged into the reply.
  static void MakeError(int code, const char* message, BencEntity& reply);
  // The same, with the core error table's text for the code.
  static void MakeCoreError(int code, BencEntity& reply);

  // Sets the key to a text, replacing what it held (the dictionary's own
  // setters keep a present value).
  static void SetText(BencEntity& dict, const char* key, const void* bytes, size_t length);

  // The parameter errors: each writes the error into the reply and returns
  // the HTTP status (400, NotFound 404).
  static int InvalidParam(const char* name, BencEntity& reply);
  static int MissingParam(const char* name, BencEntity& reply);
  static int InvalidValue(const char* name, BencEntity& reply);
  static int MissingOneOf(const char* const* names, size_t count, BencEntity& reply);
  static int NotFound(const char* key, const char* thing, const char* value, BencEntity& reply);
  static int AlreadyExists(const char* thing, const char* value, BencEntity& reply);

  // 0 when every parameter name is allowed or reserved ("##METHOD",
  // "##PATH", "token"); else 400 with InvalidParam of the first other name
  // in the dictionary's order.
  static int CheckParams(const char* const* allowed, size_t count, const BencEntity& params, BencEntity& reply);

  // Typed readers (ApiParamRead answers; *out is written only on 0).
  // Booleans: integers and JSON booleans (non-zero is true), texts "true",
  // "1", "false", "0" in any letter case.
  static int GetBool(const char* name, const BencEntity& params, bool* out);
  // Texts only, up to their first NUL byte.
  static int GetString(const char* name, const BencEntity& params, qstring* out);
  // Integers as they are; texts parsed in full with C base prefixes.
  static int GetInt64(const char* name, const BencEntity& params, int64_t* out);
  static int GetUInt64(const char* name, const BencEntity& params, uint64_t* out);

  // The running folder a parameter names: its decimal id, failing that its
  // share id in hexadecimal. With an empty key name, the folder of *folder_id
  // (none for 0). The id found is written back; *position (optional) is its
  // place in the folder list. Core lock held.
  static SyncFolder* FindFolder(const BencEntity& params, const char* key, int64_t* position, uint64_t* folder_id);
};

class EntityBridge {
 public:
  // Integers and JSON booleans: non-zero is true; texts "true"/"1" and
  // "false"/"0" without regard to case. False when the value is none of
  // these.
  static bool ToBool(const BencEntity& value, bool* out);
};
