// The handler frame of the developer API's version-2 routes. Every route's
// handler is a function `int Name(ApiCall& call)` (declared in ApiRoutes.h,
// defined in the file of its route family). The frame around it has already
// logged "Dispatching Name", taken the core lock, put "path" and "method"
// into the reply and answered 503 while the core is still loading; after it
// the frame writes the reply dictionary as the JSON answer. The handler
// returns the HTTP status (200, 201, 202, 204, or an error status), or
// kRouteAnswersLater when it answers the connection itself later.
//
//   int apiv2::getThing(ApiCall& call) {
//     if (int status = call.CheckParams({"name", "#fid"})) return status;
//     qstring name;
//     call.ReadString("name", &name, true);     // required
//     SyncFolder* folder = call.Folder();       // "#fid"
//     if (call.status()) return call.status();  // the first problem reported
//     call.Data().set_string("name", name.c_str());
//     return call.Success();
//   }
#pragma once

#include <cstdint>
#include <initializer_list>

#include "foundation/templates.h"
#include "http/Router.h"

class BencEntity;
class SyncFolder;
class SyncApiConnection;

class ApiCall {
 public:
  ApiCall(BencEntity& params, BencEntity& reply, qstring& content_type, qstring& answer, int64_t access_kind,
          SyncApiConnection* connection)
      : params(params),
        reply(reply),
        content_type(content_type),
        answer(answer),
        access_kind(access_kind),
        connection(connection) {}

  BencEntity& params;     // query, body and path ("#fid" ...) parameters
  BencEntity& reply;      // the reply dictionary
  qstring& content_type;  // for a handler that writes its own answer
  qstring& answer;
  const int64_t access_kind;
  SyncApiConnection* const connection;  // null when no web connection calls
  // Set by a handler that wrote `answer` and `content_type` itself (not the
  // reply dictionary).
  bool raw_answer = false;

  // The check of parameter names: 0, or 400 with "invalid parameter '...'
  // submitted" (error 1) for the first name neither listed nor reserved.
  int CheckParams(std::initializer_list<const char*> allowed);

  // Typed reads with the parameter-error rule: the reader's answer
  // (ApiParamRead); a wrong type or text, or a missing required parameter,
  // is reported into the reply unless a problem was reported before.
  int ReadBool(const char* name, bool* out, bool required = false);
  int ReadString(const char* name, qstring* out, bool required = false);
  int ReadInt64(const char* name, int64_t* out, bool required = false);
  int ReadUInt64(const char* name, uint64_t* out, bool required = false);
  // A value that read well but is out of its range: "invalid value
  // submitted for '...' parameter" (error 8, 400) unless a problem came first.
  void InvalidValue(const char* name);
  // The HTTP status of the first reported problem; 0 when none.
  int status() const { return status_; }

  // The running folder "#fid" names (decimal id, else share id in hex).
  // Null with the folder routes' answer reported: "#fid" absent → "command
  // requires 'folderid' parameter" (400); naming nothing → "Can't find
  // folder with id '...'" (404).
  SyncFolder* Folder();
  // The same look-up with nothing reported, for routes whose answer for a
  // folder that is not running here is their own.
  SyncFolder* FindFolder() const;

  // The reply's "data" dictionary (made on first use).
  BencEntity& Data();
  // "status" 0; returns the status to answer with.
  int Success(int http_status = 200);
  // "status" 2 with the error code and message; returns the status.
  int Error(int code, const char* message, int http_status);
  // The same with the core error table's text for the code.
  int CoreError(int code, int http_status);

 private:
  int report(const char* name, int answer, bool required);

  int status_ = 0;
};

// The one answer of every route whose handler is not built yet: 501 with
// the error shape.
int ApiNotImplemented(ApiCall& call);
