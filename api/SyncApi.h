// The developer API's version-1 method table: a client names a method in the
// "method" parameter of an "/api" request; the method reads the request's
// text parameters, acts on the core (sync thread, core lock held) and writes
// its JSON reply. The table is installed in the request frame at start-up.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/templates.h"
#include "http/ApiV1Methods.h"

class BencEntity;
class SyncFolder;

class SyncApi {
 public:
  // The table's calls for the request frame, which the start-up wiring
  // installs there (Unregister takes them back at shutdown).
  static ApiV1Methods Methods();
  static void Unregister();
  // The daemon's debug switch: the debug-only methods exist only with it.
  static void EnableDebugMethods(bool debug);

  // 1 (no such method, the reply untouched), else the method's result: 0 with
  // its JSON in the reply, 2 a required parameter missing, 3 an invalid one.
  static int CallMethod(const char* method, BencEntity& params, qstring& reply);
  // Whether the table holds the method (names compare byte by byte).
  static bool HasMethod(const char* method);
  // Whether a method of the table changes state: every name not beginning
  // with "get_", except "is_syncing". Unknown names change nothing.
  static bool ChangesState(const char* method);
  static qstring ErrorText(int code, const char* method);
  // The folder named by "id" (a non-zero number) or, failing that, by
  // "secret" (a folder key's share id); null when none.
  static SyncFolder* FindFolder(const BencEntity& params);
  // "invalid", "read_write", "read_only", "invite", "encryption", "unknown".
  static const char* AccessName(int kind);
  // Whether the debug-only methods are in the table.
  static bool DebugMethods();
};

// Appends the pieces of the text between separators, empty ones included;
// the rest after the last separator only when it is not empty.
void SplitString(const char* text, char separator, std::vector<qstring>& out);

// A comma-separated list of "host:port" (SplitString): 0 with every piece
// in `out`; 2 when a piece lacks a ":" with a port text after it, or its
// host is empty or holds a bracket; 3 when a port is outside 1-65535. `out`
// is left empty unless the whole list reads.
int ParseHostList(const char* text, std::vector<std::pair<qstring, int32_t>>& out);
